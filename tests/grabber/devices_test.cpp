// Devices and inputs as host code sees them: the lists as host objects, selection by
// name and number, and what selection does to the frames.
#include "host_fixture.h"

#include <climits>
#include <capvox/host_testing.h>

namespace ht = capvox::host::testing;

namespace grabber_test {
namespace {

class Devices : public HostTest {
 protected:
  std::string Str(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "nil";
    const Object& o = std::get<Object>(v);
    return o ? rt->bytes(o) : "nil";
  }
  std::string Str(const Object& o, const char* property) { return Str(rt->get(o, property)); }
  Object Obj(const Value& v) { return std::holds_alternative<Object>(v) ? std::get<Object>(v) : Object(); }
  Object Item(const Object& list, int32_t i) { return Obj(Call(list, "Item", {i})); }
};

// Three cameras: the first unavailable by its flags, the second with three inputs,
// the third without inputs or name.
void ThreeCameras() {
  pt::VideoDeviceSpec a, b, c;
  a.name = "Cam A";
  a.flags = 1;
  b.name = "Cam B";
  b.flags = 2;
  b.inputs = {"One", "Two", "Three"};
  b.selected_input = 1;
  c.name = "";
  pt::set_video_devices({a, b, c});
  pt::set_video_device_traits(1, {true, {9, 9, 9}, false});
  pt::set_video_device_traits(2, {true, {}, true});
}

TEST_F(Devices, AListOfThreeWithTheSecondSelected) {
  ThreeCameras();
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  Call(g, "InitVideo");
  rt->set(g, "VideoDevice", rt->string("Cam B"));
  ASSERT_EQ(LastError(g), 0);

  Object list = Obj(Call(g, "VideoDeviceList"));
  ASSERT_TRUE(list);
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(pt::live("devicelist"), 0);  // the platform's record is gone already
  EXPECT_EQ(Int(list, "Count"), 3);
  EXPECT_EQ(Int(list, "Selected"), 1);
  for (int32_t bad : {-1, 3, INT32_MIN, INT32_MAX}) EXPECT_FALSE(Item(list, bad)) << bad;

  Object a = Item(list, 0), b = Item(list, 1), c = Item(list, 2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Str(a, "Name"), "Cam A");
  EXPECT_EQ(Int(a, "Flags"), 1);
  EXPECT_FALSE(Bool(a, "DeviceAvailable"));
  EXPECT_EQ(Str(b, "Name"), "Cam B");
  EXPECT_EQ(Int(b, "Flags"), 2);
  EXPECT_TRUE(Bool(b, "DeviceAvailable"));
  EXPECT_EQ(Str(c, "Name"), "nil");
  EXPECT_EQ(Str(c, "Inputs"), "nil");
  for (const Object* d : {&a, &b, &c}) EXPECT_EQ(Str(*d, "Icon"), "nil");  // icons are not carried over

  Object inputs = Obj(rt->get(b, "Inputs"));
  ASSERT_TRUE(inputs);
  EXPECT_EQ(Int(inputs, "Count"), 3);
  EXPECT_EQ(Int(inputs, "Selected"), 1);
  EXPECT_EQ(Str(Item(inputs, 0), "Name"), "One");
  EXPECT_EQ(Str(Item(inputs, 2), "Name"), "Three");
  EXPECT_EQ(Int(Item(inputs, 2), "Flags"), 0);
  EXPECT_EQ(Str(Item(inputs, 2), "Icon"), "nil");
  for (int32_t bad : {-1, 3}) EXPECT_FALSE(Item(inputs, bad)) << bad;
  EXPECT_EQ(Int(Obj(rt->get(a, "Inputs")), "Count"), 3);  // the camera's default inputs

  // A snapshot: selecting afterwards changes nothing in it.
  rt->set(g, "VideoDeviceInput", 2);
  rt->set(g, "VideoDevice", rt->string("Cam A"));
  EXPECT_EQ(Int(inputs, "Selected"), 1);
  EXPECT_EQ(Int(list, "Selected"), 1);

  // Closed, the list answers nil and keeps its numbers; what host code took out lives on.
  Call(list, "Close");
  EXPECT_FALSE(Item(list, 0));
  EXPECT_EQ(Int(list, "Count"), 3);
  EXPECT_EQ(Str(b, "Name"), "Cam B");
  EXPECT_EQ(Str(Item(inputs, 0), "Name"), "One");
  Call(list, "Close");
  list.reset();
  EXPECT_EQ(ht::live(*rt, "CapvoxDeviceListKTZ"), 0);
  EXPECT_EQ(ht::live(*rt, "CapvoxDeviceKTZ"), 3);  // held here
  Call(b, "Close");
  EXPECT_EQ(Str(b, "Name"), "nil");
  EXPECT_EQ(Str(b, "Inputs"), "nil");
  EXPECT_EQ(Int(b, "Flags"), 2);
  EXPECT_TRUE(Bool(b, "DeviceAvailable"));
  Call(inputs, "Close");
  EXPECT_FALSE(Item(inputs, 0));
  a.reset(), b.reset(), c.reset(), inputs.reset();
  EXPECT_EQ(ht::live(*rt, "CapvoxDeviceInputKTZ"), 0);
  Call(g, "Close");
}

TEST_F(Devices, SoundDevicesAndTheirInputs) {
  pt::SoundDeviceSpec m1, m2;
  m1.name = "Mic 1";
  m2.name = "Mic 2";
  m2.inputs = {"Line", "Front"};
  pt::set_sound_devices({m1, m2});
  Load();
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  EXPECT_EQ(Str(Call(g, "AudioDeviceList")), "nil");  // no sound channel
  EXPECT_EQ(LastError(g), -1);
  Call(g, "InitSound");
  EXPECT_EQ(Str(g, "AudioDevice"), "Mic 1");
  rt->set(g, "AudioDevice", rt->string("Mic 2"));
  EXPECT_EQ(LastError(g), 0);
  rt->set(g, "AudioDeviceInput", 1);
  EXPECT_EQ(Int(g, "AudioDeviceInput"), 1);
  EXPECT_EQ(Str(g, "AudioDeviceName"), "Mic 2");
  EXPECT_EQ(Str(g, "AudioDeviceInputName"), "Front");
  // The video properties ask the video channel, which there is none of.
  EXPECT_EQ(Int(g, "VideoDeviceInput"), -1);
  EXPECT_EQ(LastError(g), -1);
  EXPECT_EQ(Str(g, "VideoDeviceName"), "nil");

  Object list = Obj(Call(g, "AudioDeviceList"));
  ASSERT_TRUE(list);
  EXPECT_EQ(Int(list, "Selected"), 1);
  Object inputs = Obj(rt->get(Item(list, 1), "Inputs"));
  EXPECT_EQ(Int(inputs, "Selected"), 1);
  Call(g, "InitVideo");
  EXPECT_EQ(Int(g, "VideoDeviceInput"), 0);
  EXPECT_EQ(Str(g, "VideoDeviceInputName"), "Colour bars");
  Call(g, "Close");
}

TEST_F(Devices, NamesThatMatchNothingChangeNothing) {
  pt::VideoDeviceSpec a, b, c;
  a.name = "Cam A";
  b.name = std::string(300, 'L');
  c.name = "Busy cam";
  pt::set_video_devices({a, b, c});
  pt::set_video_device_traits(2, {false, {}, false});
  Load();
  Object g = VideoGrabber(0);
  const Object bad[] = {rt->string(""), rt->string("cam a"), rt->string("Cam A "), rt->string(std::string(5000, 'x')),
                        rt->string("\xFF\xFE\x80", kREALEncodingUTF8), rt->string("Busy cam")};
  for (const Object& name : bad) {
    rt->set(g, "VideoDevice", name);
    EXPECT_EQ(LastError(g), noDeviceForChannel);
    EXPECT_EQ(Str(g, "VideoDevice"), "Cam A");
  }
  rt->set(g, "VideoDevice", Value());
  EXPECT_EQ(LastError(g), noDeviceForChannel);

  // A name longer than a platform name is cut to its first 255 bytes, which names
  // the device all the same.
  rt->set(g, "VideoDevice", rt->string(std::string(300, 'L')));
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(Str(g, "VideoDeviceName"), std::string(255, 'L'));
  EXPECT_EQ(Str(g, "VideoDevice"), std::string(63, 'L'));  // the list's entry holds 63

  // The unavailable device reads as such only where the platform probes it; the
  // plug-in's list does not ask for that.
  Object list = Obj(Call(g, "VideoDeviceList"));
  EXPECT_TRUE(Bool(Item(list, 2), "DeviceAvailable"));
  Call(g, "Close");
}

TEST_F(Devices, AnotherInputOrDeviceGivesOtherPixels) {
  pt::VideoDeviceSpec a, b;
  a.name = "Cam A";
  a.width = 320, a.height = 240;
  b.name = "Cam B";
  b.width = 320, b.height = 240;
  b.selected_input = 1;
  pt::set_video_devices({a, b});
  Load();
  Object g = VideoGrabber(320, 240);
  int frames = 0;
  rt->on_event(g, "NewFrame", [&] { ++frames; });
  Call(g, "StartPreview");
  // The pixel at the middle of the first bar: light grey in the bars, dark in the gradient.
  auto probe = [&] {
    const int before = frames;
    rt->run_until([&] { return frames >= before + 2; }, 2s);
    Object pic = Picture(g);
    EXPECT_TRUE(pic);
    return pic ? rt->pixel(pic, 10, 40) & 0xFFFFFF : 0u;
  };
  auto red = [](uint32_t p) { return int(p >> 16); };
  EXPECT_GT(red(probe()), 150);
  rt->set(g, "VideoDeviceInput", 1);
  ASSERT_EQ(LastError(g), 0);
  EXPECT_LT(red(probe()), 40);
  rt->set(g, "VideoDeviceInput", 0);
  EXPECT_GT(red(probe()), 150);
  rt->set(g, "VideoDevice", rt->string("Cam B"));  // its own input is the gradient
  ASSERT_EQ(LastError(g), 0);
  EXPECT_LT(red(probe()), 40);
  EXPECT_EQ(Str(g, "VideoDeviceInputName"), "Gradient");
  Call(g, "Close");
}

TEST_F(Devices, AHostThatCannotMakeObjectsGetsNoList) {
  Options options;
  options.removed_services = {"PluginNewInstance"};
  Load(options);
  Object g = rt->make("CapvoxKTZ");
  Call(g, "InitGrabber");
  Call(g, "InitVideo");
  pt::clear_calls();
  EXPECT_EQ(Str(Call(g, "VideoDeviceList")), "nil");
  EXPECT_EQ(LastError(g), 0);
  EXPECT_EQ(pt::count_calls("SGDisposeDeviceList"), 1);
  Call(g, "Close");
}

// Two host objects, one real-like camera: while the first previews from it, the
// second's selection and start answer busy (the platform's -9408) and the second keeps
// its own camera; once the first stops, the second takes it.
TEST_F(Devices, ACameraInUseByAnotherObjectAnswersBusy) {
  pt::VideoDeviceSpec a, b;
  a.name = "Cam A";
  b.name = "Cam B";
  pt::set_video_devices({a, b});
  pt::DeviceTraits exclusive;
  exclusive.exclusive = true;
  pt::set_video_device_traits(0, exclusive);
  Load();
  Object first = VideoGrabber(), second = VideoGrabber();
  rt->set(second, "VideoDevice", rt->string("Cam B"));
  ASSERT_EQ(LastError(second), 0);
  Call(first, "StartPreview");
  ASSERT_EQ(LastError(first), 0);
  rt->set(second, "VideoDevice", rt->string("Cam A"));
  EXPECT_EQ(LastError(second), deviceCantMeetRequest);
  EXPECT_EQ(Str(second, "VideoDevice"), "Cam B");
  Call(first, "Stop");
  rt->set(second, "VideoDevice", rt->string("Cam A"));
  EXPECT_EQ(LastError(second), 0);
  Call(second, "StartPreview");
  EXPECT_EQ(LastError(second), 0);
  Call(first, "StartPreview");
  EXPECT_EQ(LastError(first), deviceCantMeetRequest);
  Call(second, "Close");
  Call(first, "Close");
}

}  // namespace
}  // namespace grabber_test
