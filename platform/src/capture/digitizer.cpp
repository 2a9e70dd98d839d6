// Video digitizer calls: the image controls of the device behind a digitizer instance.
#include "capture/internal.h"

#include "trace.h"

using namespace capvox::platform;
using namespace capvox::platform::capture;

namespace {

// Serves digitizer calls by reading and writing one ImageControls record on the video device
// behind an instance. A call first resolves its instance here, so a wrong instance is reported
// before a null pointer is. The level calls are stamped out by a macro over two templates that
// take a pointer to the member concerned, while defaults and gamma have bodies of their own.
// Setters read the device's whole record, change their part and hand it all back; the device's
// answer becomes the call's result.
ComponentResult find_device(VideoDigitizerComponent ci, std::shared_ptr<VideoSource>& dev) {
  auto inst = instances().get(ci);
  if (!inst || inst->type != Instance::Digitizer || !inst->device)
    return static_cast<ComponentResult>(badComponentInstance);
  dev = inst->device;
  return noErr;
}

// The device is asked about this one control before its value is read, so an error from it is
// returned as it came and leaves *out unwritten.
template <typename Field>
ComponentResult get_level(VideoDigitizerComponent ci, uint16_t* out, Field field) {
  std::shared_ptr<VideoSource> dev;
  if (ComponentResult e = find_device(ci, dev)) return e;
  if (!out) return paramErr;
  if (OSErr e = dev->control_status(field)) return e;
  ImageControls c = dev->controls();
  *out = c.*field;
  return noErr;
}

// set_controls takes a full record, so the change is laid over the current one; starting from an
// empty ImageControls would overwrite the other levels too.
template <typename Field>
ComponentResult set_level(VideoDigitizerComponent ci, uint16_t* in, Field field) {
  std::shared_ptr<VideoSource> dev;
  if (ComponentResult e = find_device(ci, dev)) return e;
  if (!in) return paramErr;
  ImageControls c = dev->controls();
  c.*field = *in;
  return dev->set_controls(c);
}

// The trace runs before the null check, so a null pointer must be handled here. It shows as -1,
// which no level (0 to 65535) can equal.
int64_t pv(const uint16_t* p) { return p ? *p : -1; }

}  // namespace

// The getter traces the pointer, as there is no value yet; the setter traces the level passed in.
// The field name becomes a member pointer, from which the templates deduce Field.
#define LEVEL_PAIR(Get, Set, field)                                         \
  VideoDigitizerError Get(VideoDigitizerComponent ci, uint16_t* value) {    \
    PLATFORM_ENTER(VideoDigitizerError, #Get, v(ci), v(value));             \
    return get_level(ci, value, &ImageControls::field);                     \
  }                                                                         \
  VideoDigitizerError Set(VideoDigitizerComponent ci, uint16_t* value) {    \
    PLATFORM_ENTER(VideoDigitizerError, #Set, v(ci), pv(value));            \
    return set_level(ci, value, &ImageControls::field);                     \
  }

extern "C" {

LEVEL_PAIR(VDGetBrightness, VDSetBrightness, brightness)
LEVEL_PAIR(VDGetContrast, VDSetContrast, contrast)
LEVEL_PAIR(VDGetHue, VDSetHue, hue)
LEVEL_PAIR(VDGetSharpness, VDSetSharpness, sharpness)
LEVEL_PAIR(VDGetSaturation, VDSetSaturation, saturation)
LEVEL_PAIR(VDGetWhiteLevelValue, VDSetWhiteLevelValue, white_level)
LEVEL_PAIR(VDGetBlackLevelValue, VDSetBlackLevelValue, black_level)

VideoDigitizerError VDGetVideoDefaults(VideoDigitizerComponent ci, uint16_t* blackLevel, uint16_t* whiteLevel,
                                       uint16_t* brightness, uint16_t* hue, uint16_t* saturation, uint16_t* contrast,
                                       uint16_t* sharpness) {
  PLATFORM_ENTER(VideoDigitizerError, "VDGetVideoDefaults", v(ci));
  std::shared_ptr<VideoSource> dev;
  if (ComponentResult e = find_device(ci, dev)) return e;
  // All the pointers are checked before the first write, so paramErr never leaves the caller with
  // some defaults filled in.
  if (!blackLevel || !whiteLevel || !brightness || !hue || !saturation || !contrast || !sharpness) return paramErr;
  ImageControls d = dev->defaults();
  *blackLevel = d.black_level;
  *whiteLevel = d.white_level;
  *brightness = d.brightness;
  *hue = d.hue;
  *saturation = d.saturation;
  *contrast = d.contrast;
  *sharpness = d.sharpness;
  return noErr;
}

VideoDigitizerError VDGetInputGammaValue(VideoDigitizerComponent ci, Fixed* channel1, Fixed* channel2,
                                         Fixed* channel3) {
  PLATFORM_ENTER(VideoDigitizerError, "VDGetInputGammaValue", v(ci));
  std::shared_ptr<VideoSource> dev;
  if (ComponentResult e = find_device(ci, dev)) return e;
  if (!channel1 || !channel2 || !channel3) return paramErr;
  if (OSErr e = dev->gamma_status()) return e;
  ImageControls c = dev->controls();
  *channel1 = c.gamma[0];
  *channel2 = c.gamma[1];
  *channel3 = c.gamma[2];
  return noErr;
}

VideoDigitizerError VDSetInputGammaValue(VideoDigitizerComponent ci, Fixed channel1, Fixed channel2,
                                         Fixed channel3) {
  PLATFORM_ENTER(VideoDigitizerError, "VDSetInputGammaValue", v(ci), v(channel1), v(channel2), v(channel3));
  std::shared_ptr<VideoSource> dev;
  if (ComponentResult e = find_device(ci, dev)) return e;
  // Starts from the current record so that the levels keep their values when only gamma is set.
  ImageControls c = dev->controls();
  c.gamma[0] = channel1;
  c.gamma[1] = channel2;
  c.gamma[2] = channel3;
  return dev->set_controls(c);  // each value in (0, 10.0] or paramErr, nothing set
}

}  // extern "C"
