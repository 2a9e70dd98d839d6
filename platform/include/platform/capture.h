// Component Manager, sequence grabber, video digitizers, image decompression.
#pragma once

#include <platform/base.h>

#pragma GCC visibility push(default)  // exported: the rest of the library is hidden

extern "C" {

// Component Manager.
struct ComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};
enum : OSType {
  SeqGrabComponentType = 0x62617267,      // "barg"
  videoDigitizerComponentType = 0x76646967,  // "vdig"
  kAppleManufacturer = 0x6170706C,        // "appl"
  VideoMediaType = 0x76696465,            // "vide"
  SoundMediaType = 0x736F756E,            // "soun"
};
Component FindNextComponent(Component aComponent, ComponentDescription* looking);
ComponentInstance OpenComponent(Component aComponent);
OSErr CloseComponent(ComponentInstance aComponentInstance);
int32_t CountComponents(ComponentDescription* looking);

// Image descriptions (2-byte packed, native byte order): width at byte 32, height at 34.
#pragma pack(push, 2)
struct ImageDescription {
  int32_t idSize;
  OSType cType;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revisionLevel;
  int32_t vendor;
  uint32_t temporalQuality;
  uint32_t spatialQuality;
  int16_t width;
  int16_t height;
  Fixed hRes;
  Fixed vRes;
  int32_t dataSize;
  int16_t frameCount;
  uint8_t name[32];
  int16_t depth;
  int16_t clutID;
};
#pragma pack(pop)
static_assert(offsetof(ImageDescription, width) == 32);
static_assert(offsetof(ImageDescription, height) == 34);
static_assert(sizeof(ImageDescription) == 86);
typedef ImageDescription** ImageDescriptionHandle;

// Sound sample description.
#pragma pack(push, 2)
struct SoundDescription {
  int32_t descSize;
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revlevel;
  int32_t vendor;
  int16_t numChannels;
  int16_t sampleSize;
  int16_t compressionID;
  int16_t packetSize;
  uint32_t sampleRate;  // 16.16 unsigned
};
#pragma pack(pop)

// Sequence grabber.
typedef OSErr (*SGDataProcPtr)(SGChannel c, Ptr p, int32_t len, int32_t* offset, intptr_t chRefCon, TimeValue time,
                               int16_t writeType, intptr_t refCon);
typedef SGDataProcPtr SGDataUPP;

enum : int32_t {
  seqGrabRecord = 1,
  seqGrabPreview = 2,
  seqGrabPlayDuringRecord = 4,
  seqGrabDontMakeMovie = 32,
  seqGrabToDisk = 1,
  seqGrabToMemory = 2,
};

// How this platform's grabber behaves where callers may rely on it:
// - Video channels take frames of the first video device, crop them to the video
//   rectangle (default: the whole source, SGGetSrcVideoBounds), scale them to the size
//   of the channel bounds (default 0, 0, 240, 320) and compress them in "jpeg" (the
//   default), "raw " (32-bit A, R, G, B) or "2vuy". The frame rate is 15 per second
//   by default; 0 means the device's own rate (30 for the synthetic camera), and no rate
//   goes beyond the device's. Time scale 600: frame k of a run (from 1) is complete at
//   k / rate seconds and carries the time k * 600 / rate. A rate set while running
//   applies from the last frame delivered, so times keep increasing.
// - Sound channels deliver 16-bit mono blocks of 1/10 s at the device's sample rate
//   (44100 for the synthetic microphone), which is also their time scale; a block's
//   time is its first sample. Volume is 8.8, the level the
//   channel is heard at while it runs (there is no sound output here); it never scales
//   what is captured, metered or recorded.
// - New channels have the usage record | preview. Recording hands the channels that
//   record to the data procedure; previewing hands the previewing channels to it, or,
//   without one, draws video into the grabber's GWorld (32-bit worlds only) at the
//   channel bounds. Recording to movie files: platform/movies.h.
// - While running, SGNewChannel, SGSetDataRef, SGPrepare, SGRelease, SGSetChannelUsage
//   and SGSetVideoCompressorType get cantDoThatInCurrentMode, as do
//   SGSetMaximumRecordTime and SGStartPreview while recording. SGStartRecord while
//   recording goes on; from preview it starts a new run. Calls before SGInitialize get
//   cantDoThatInCurrentMode too.
// - A call that only the other kind of channel answers gets badComponentSelector.
// - The data procedure may call anything, CloseComponent on its grabber included: the
//   grabber is freed when the idle call returns. SGIdle inside a data procedure
//   delivers nothing.
// - CloseComponent's result is 16 bits: a stale instance gets the low half of
//   badComponentInstance (-32767). A channel's own digitizer is closed with the channel
//   (CloseComponent on it: cantDoThatInCurrentMode). A grabber closed while recording
//   finishes its movie first and answers the error of finishing it, as SGStop does; it
//   is closed all the same.
ComponentResult SGInitialize(SeqGrabComponent s);
ComponentResult SGNewChannel(SeqGrabComponent s, OSType channelType, SGChannel* ref);
ComponentResult SGDisposeChannel(SeqGrabComponent s, SGChannel c);
ComponentResult SGGetIndChannel(SeqGrabComponent s, int16_t index, SGChannel* ref, OSType* chanType);
ComponentResult SGSetGWorld(SeqGrabComponent s, CGrafPtr gp, GDHandle gd);
ComponentResult SGGetGWorld(SeqGrabComponent s, CGrafPtr* gp, GDHandle* gd);
ComponentResult SGSetDataProc(SeqGrabComponent s, SGDataUPP proc, intptr_t refCon);
ComponentResult SGSetDataRef(SeqGrabComponent s, Handle dataRef, OSType dataRefType, int32_t whereFlags);
ComponentResult SGStartPreview(SeqGrabComponent s);
ComponentResult SGStartRecord(SeqGrabComponent s);
ComponentResult SGStop(SeqGrabComponent s);
ComponentResult SGPause(SeqGrabComponent s, uint8_t pause);
ComponentResult SGGetPause(SeqGrabComponent s, uint8_t* paused);
ComponentResult SGPrepare(SeqGrabComponent s, Boolean prepareForPreview, Boolean prepareForRecord);
ComponentResult SGRelease(SeqGrabComponent s);
ComponentResult SGIdle(SeqGrabComponent s);
ComponentResult SGGetTimeRemaining(SeqGrabComponent s, int32_t* ticksLeft);
ComponentResult SGGetStorageSpaceRemaining(SeqGrabComponent s, uint32_t* bytes);
ComponentResult SGGetStorageSpaceRemaining64(SeqGrabComponent s, int64_t* bytes);
ComponentResult SGSetMaximumRecordTime(SeqGrabComponent s, uint32_t ticks);
ComponentResult SGGetMaximumRecordTime(SeqGrabComponent s, uint32_t* ticks);

// Channels.
enum : int32_t { seqGrabRecordUsage = 1, seqGrabPreviewUsage = 2, seqGrabPlayDuringRecordUsage = 4 };
ComponentResult SGSetChannelUsage(SGChannel c, int32_t usage);
ComponentResult SGGetChannelUsage(SGChannel c, int32_t* usage);
ComponentResult SGSetChannelBounds(SGChannel c, const Rect* bounds);
ComponentResult SGGetChannelBounds(SGChannel c, Rect* bounds);
ComponentResult SGSetVideoRect(SGChannel c, const Rect* r);
ComponentResult SGGetVideoRect(SGChannel c, Rect* r);
ComponentResult SGGetSrcVideoBounds(SGChannel c, Rect* r);
ComponentResult SGSetVideoCompressorType(SGChannel c, OSType compressorType);
ComponentResult SGGetVideoCompressorType(SGChannel c, OSType* compressorType);
ComponentResult SGChannelSetRequestedDataRate(SGChannel c, int32_t bytesPerSecond);
ComponentResult SGChannelGetRequestedDataRate(SGChannel c, int32_t* bytesPerSecond);
ComponentResult SGSetChannelMaxFrames(SGChannel c, int32_t frameCount);
ComponentResult SGGetChannelMaxFrames(SGChannel c, int32_t* frameCount);
ComponentResult SGSetFrameRate(SGChannel c, Fixed frameRate);
ComponentResult SGGetFrameRate(SGChannel c, Fixed* frameRate);
ComponentResult SGSetChannelPlayFlags(SGChannel c, int32_t playFlags);
ComponentResult SGGetChannelPlayFlags(SGChannel c, int32_t* playFlags);
ComponentResult SGSetChannelVolume(SGChannel c, int16_t volume);
ComponentResult SGGetChannelVolume(SGChannel c, int16_t* volume);
ComponentResult SGGetChannelTimeScale(SGChannel c, TimeScale* scale);
// Frames of a video channel's current or latest run that its device gave damaged (no
// whole image: a JPEG cut short or that does not decode) and that were skipped rather
// than delivered or recorded. badComponentSelector for a sound channel.
ComponentResult CapvoxGetChannelDamagedFrames(SGChannel c, int64_t* frames);
// What became of a video channel's frames in its current or latest run, as a status
// line shows it. badComponentSelector for a sound channel.
struct CapvoxFrameCounts {
  int64_t lost;             // the device lost them: its sequence skipped them, or its queue was full
  int64_t thinned;          // left out to keep the channel's rate, below the device's
  int64_t damaged;          // as CapvoxGetChannelDamagedFrames
  int64_t waiting_us;       // a live camera, while running: since its last frame (or the start)
  int64_t holes_us;         // stretches of a second or more without frames, together
  int64_t longest_hole_us;  // the longest of them
  int64_t unencoded;        // recorded in H.264: frames the encoder had no room for, left out of the movie
};
ComponentResult CapvoxGetChannelFrameCounts(SGChannel c, CapvoxFrameCounts* counts);
// A host program's own look at a video channel's frames, as the grabber hands them to
// the data procedure: compressed in the channel's compressor ("jpeg", "raw ", "2vuy",
// "yuvs") at width x height, with the time the data procedure gets. `proc` runs in
// SGIdle just before the data procedure, for each frame it gets; the bytes are the
// grabber's until it returns. A program that can use a frame as it is compressed (a
// JPEG sent on) need not decode the picture and encode it again. A null `proc` stops
// it; badComponentSelector for a sound channel.
typedef void (*CapvoxFrameWatcherProc)(SGChannel c, const uint8_t* data, int32_t size, OSType codec, int16_t width,
                                       int16_t height, TimeValue time, void* refCon);
ComponentResult CapvoxSetChannelFrameWatcher(SGChannel c, CapvoxFrameWatcherProc proc, void* refCon);
// How a video channel's picture fills bounds of another aspect than its video
// rectangle's: kCapvoxFitBars (the default) keeps the picture's aspect, centred, with
// black bars above and below or at the sides; kCapvoxFitCrop keeps it too, filling the
// bounds and cutting the picture's middle out; kCapvoxFitStretch scales width and
// height apart. Held with the channel's settings. paramErr for another value,
// badComponentSelector for a sound channel.
enum : int32_t { kCapvoxFitBars = 0, kCapvoxFitCrop = 1, kCapvoxFitStretch = 2 };
ComponentResult CapvoxSetChannelFit(SGChannel c, int32_t fit);
ComponentResult CapvoxGetChannelFit(SGChannel c, int32_t* fit);
ComponentResult SGGetDataRate(SGChannel c, int32_t* bytesPerSecond);
ComponentResult SGGetChannelSampleDescription(SGChannel c, Handle sampleDesc);
ComponentResult SGSetAdditionalSoundRates(SGChannel c, Handle rates);
ComponentResult SGGetAdditionalSoundRates(SGChannel c, Handle* rates);
VideoDigitizerComponent SGGetVideoDigitizerComponent(SGChannel c);

// Devices and their inputs. A device list is a handle to the record below; every
// handle in it (icons, input lists) belongs to the list and goes with
// SGDisposeDeviceList. Names are length-prefixed Mac Roman, cut to 63 bytes here and
// to 255 where a Str255 is filled. A list with an entry count of 0 still has room for
// one entry.
typedef uint8_t Str63[64];
typedef uint8_t Str255[256];
typedef uint8_t* StringPtr;
struct SGDeviceInputName {
  Str63 name;
  Handle icon;  // with sgDeviceListWithIcons, when the input has one
  int32_t flags;
  int32_t reserved;
};
struct SGDeviceInputListRecord {
  int16_t count;
  int16_t selectedIndex;
  int32_t reserved;
  SGDeviceInputName entry[1];
};
typedef SGDeviceInputListRecord* SGDeviceInputListPtr;
typedef SGDeviceInputListPtr* SGDeviceInputList;
struct SGDeviceName {
  Str63 name;
  Handle icon;  // with sgDeviceListWithIcons, when the device has one
  int32_t flags;
  int32_t refCon;
  SGDeviceInputList inputs;  // with sgDeviceListIncludeInputs, when the device has inputs
};
struct SGDeviceListRecord {
  int16_t count;
  int16_t selectedIndex;  // -1 when the channel's device is no longer listed
  int32_t reserved;
  SGDeviceName entry[1];
};
typedef SGDeviceListRecord* SGDeviceListPtr;
typedef SGDeviceListPtr* SGDeviceList;
enum : int32_t {
  sgDeviceListWithIcons = 1,
  sgDeviceListDontCheckAvailability = 2,  // without it, each device is probed
  sgDeviceListIncludeInputs = 4,
};
enum : int32_t { sgDeviceNameFlagDeviceUnavailable = 1 };
// The devices of the channel's kind; the selected index is the channel's device.
ComponentResult SGGetChannelDeviceList(SGChannel c, int32_t selectionFlags, SGDeviceList* list);
// Frees a list SGGetChannelDeviceList made (paramErr for any other handle, which is
// left alone); the list is freed even when the grabber is gone.
ComponentResult SGDisposeDeviceList(SeqGrabComponent s, SGDeviceList list);
// Selects the device of that name (or of a name cut to 63 or 255 bytes from it):
// noDeviceForChannel when none matches or it is unavailable. A video channel may
// change device while running: the next frame comes from the new device, cropped to
// its whole picture; a device that cannot start answers why, and the channel goes on
// from the one it had. A sound channel may not (cantDoThatInCurrentMode): its time
// scale is the device's rate.
ComponentResult SGSetChannelDevice(SGChannel c, StringPtr name);
// Selects input `input` (from 0) of the channel's device; paramErr when it has no such
// input. Inputs belong to the device: every channel on it sees the change.
ComponentResult SGSetChannelDeviceInput(SGChannel c, int16_t input);
// Any of the three may be null. A device without inputs gives an empty input name and
// input number -1.
ComponentResult SGGetChannelDeviceAndInputNames(SGChannel c, StringPtr deviceName, StringPtr inputName,
                                                int16_t* inputNumber);

// Video digitizers. Level controls are unsigned 16-bit, gamma values 16.16.
typedef ComponentResult VideoDigitizerError;
VideoDigitizerError VDGetBrightness(VideoDigitizerComponent ci, uint16_t* brightness);
VideoDigitizerError VDSetBrightness(VideoDigitizerComponent ci, uint16_t* brightness);
VideoDigitizerError VDGetContrast(VideoDigitizerComponent ci, uint16_t* contrast);
VideoDigitizerError VDSetContrast(VideoDigitizerComponent ci, uint16_t* contrast);
VideoDigitizerError VDGetHue(VideoDigitizerComponent ci, uint16_t* hue);
VideoDigitizerError VDSetHue(VideoDigitizerComponent ci, uint16_t* hue);
VideoDigitizerError VDGetSharpness(VideoDigitizerComponent ci, uint16_t* sharpness);
VideoDigitizerError VDSetSharpness(VideoDigitizerComponent ci, uint16_t* sharpness);
VideoDigitizerError VDGetSaturation(VideoDigitizerComponent ci, uint16_t* saturation);
VideoDigitizerError VDSetSaturation(VideoDigitizerComponent ci, uint16_t* saturation);
VideoDigitizerError VDGetWhiteLevelValue(VideoDigitizerComponent ci, uint16_t* whiteLevel);
VideoDigitizerError VDSetWhiteLevelValue(VideoDigitizerComponent ci, uint16_t* whiteLevel);
VideoDigitizerError VDGetBlackLevelValue(VideoDigitizerComponent ci, uint16_t* blackLevel);
VideoDigitizerError VDSetBlackLevelValue(VideoDigitizerComponent ci, uint16_t* blackLevel);
VideoDigitizerError VDGetVideoDefaults(VideoDigitizerComponent ci, uint16_t* blackLevel, uint16_t* whiteLevel,
                                       uint16_t* brightness, uint16_t* hue, uint16_t* saturation, uint16_t* contrast,
                                       uint16_t* sharpness);
VideoDigitizerError VDGetInputGammaValue(VideoDigitizerComponent ci, Fixed* channel1, Fixed* channel2,
                                         Fixed* channel3);
VideoDigitizerError VDSetInputGammaValue(VideoDigitizerComponent ci, Fixed channel1, Fixed channel2,
                                         Fixed channel3);

// Image decompression. Codecs "raw " (depth 32: A, R, G, B; depth 24: R, G, B),
// "jpeg" and "2vuy"; destinations must be 32-bit GWorlds, matrices scale and translate
// only, transfer mode copy, no mask (otherwise paramErr; an unknown codec: noCodecErr).
// Data that does not decode gets codecBadDataErr and leaves the destination as it was.
struct MatrixRecord {
  Fixed matrix[3][3];
};
typedef uint32_t CodecFlags;
typedef uint32_t CodecQ;
enum : CodecQ { codecMinQuality = 0, codecLowQuality = 0x100, codecNormalQuality = 0x200, codecHighQuality = 0x300 };
enum : int16_t { srcCopy = 0 };
struct ICMCompletionProcRecord;
typedef ICMCompletionProcRecord* ICMCompletionProcRecordPtr;
enum : DecompressorComponent { anyCodec = 0, bestSpeedCodec = 0xFFFFFFFFu };

void RectMatrix(MatrixRecord* matrix, const Rect* srcRect, const Rect* dstRect);
OSErr DecompressSequenceBegin(ImageSequence* seqID, ImageDescriptionHandle desc, CGrafPtr port, GDHandle gdh,
                              const Rect* srcRect, MatrixRecord* matrix, int16_t mode, RgnHandle mask,
                              CodecFlags flags, CodecQ accuracy, DecompressorComponent codec);
OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, int32_t dataSize, CodecFlags inFlags,
                               CodecFlags* outFlags, ICMCompletionProcRecordPtr asyncCompletionProc);
OSErr CDSequenceEnd(ImageSequence seqID);

}  // extern "C"

#pragma GCC visibility pop
