// The plug-in as host code meets it: loaded by the runtime from libcapvox.so.
#include <capvox/host.h>
#include <capvox/host_testing.h>
#include <platform/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

using capvox::host::AppKind;
using capvox::host::Object;
using capvox::host::Options;
using capvox::host::Runtime;
using capvox::host::Value;
namespace pt = capvox::platform::testing;
namespace ht = capvox::host::testing;

namespace {

class Loaded : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }  // a fresh platform with its call log on
  void Load(Options options = {}) {
    rt = std::make_unique<Runtime>(std::move(options));
    ASSERT_TRUE(rt->load()) << rt->error();
    ASSERT_TRUE(rt->registration_errors().empty()) << rt->registration_errors().front();
  }
  void TearDown() override {
    if (rt) {
      EXPECT_EQ(ht::live_total(*rt), 0);
    }
    rt.reset();
    EXPECT_EQ(pt::live("handle"), 0);
    EXPECT_EQ(pt::live("gworld"), gworlds);
  }

  // The class data field at `offset` in an instance.
  template <typename T>
  T* Field(const Object& obj, const char* className, uintptr_t offset) {
    // An instance pointer addresses the host's object, not the plug-in's data. The class data
    // starts dataOffset bytes in and the field lies `offset` bytes further: for an offset of 8 the
    // address is instance + dataOffset + 8. T must match the field's real width.
    const REALclassDefinition* d = rt->definition(className);
    return reinterpret_cast<T*>(reinterpret_cast<char*>(obj.get()) + d->dataOffset + offset);
  }
  // For the standard accessors used here a property's param is the byte offset of its field in the
  // class data, ready to pass to Field. An unknown name yields 0, which is also a valid offset, so
  // the recorded failure is the signal and not the returned value.
  uintptr_t Param(const char* className, const char* property) {
    const REALclassDefinition* d = rt->definition(className);
    for (uintptr_t i = 0; i < d->propertyCount; i++)
      if (strcmp(d->properties[i].name, property) == 0) return d->properties[i].param;
    ADD_FAILURE() << className << " has no property " << property;
    return 0;
  }

  std::unique_ptr<Runtime> rt;
  int64_t gworlds = 1;  // the shared GWorld lives for the process
};

// The position in this list is also the index into the size tables of the next test, so a change
// of order has to be made in all three arrays.
const char* const kOrder[] = {"CapvoxOutputKTZ", "CapvoxDeviceKTZ",      "CapvoxDeviceListKTZ",
                              "CapvoxKTZ",       "_CapvoxTimerKTZ",      "CapvoxDeviceInputKTZ",
                              "CapvoxDeviceInputListKTZ"};

TEST_F(Loaded, SevenClassesInOrderWithSizesRoundedTo16) {
  Load();
  EXPECT_EQ(rt->class_names(), std::vector<std::string>(std::begin(kOrder), std::end(kOrder)));
  EXPECT_EQ(rt->plugin_version(), 9);

  // The class data structs' sizes rounded up to 16: declared 24, 32, 16, 112, 4, 24,
  // 16 on LP64; 20, 20, 12, 84 (88 off x86), 4, 12, 12 on 32-bit builds.
  const uintptr_t lp64[] = {32, 32, 16, 112, 16, 32, 16};
  const uintptr_t ilp32[] = {32, 32, 16, 96, 16, 16, 16};
  for (size_t i = 0; i < std::size(kOrder); i++) {
    SCOPED_TRACE(kOrder[i]);
    const REALclassDefinition* d = rt->definition(kOrder[i]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dataSize, sizeof(void*) == 8 ? lp64[i] : ilp32[i]);
    EXPECT_NE(d->dataOffset, 0u);
    EXPECT_EQ(d->version, 9u);
    EXPECT_EQ(d->hostWord20, strcmp(kOrder[i], "CapvoxKTZ") == 0 ? 4u : 0u);
    EXPECT_STREQ(d->superName, strcmp(kOrder[i], "_CapvoxTimerKTZ") == 0 ? "Timer" : nullptr);
  }
  // One look-up serves all seven registrations.
  EXPECT_EQ(ht::lookups(*rt, "PluginRegisterClass"), 1);
}

TEST_F(Loaded, StartMakesTheSharedGWorldAfterMovieStart) {
  // Empties the log before loading, so that the calls examined below come from the plug-in's start
  // sequence.
  pt::clear_calls();
  Load();
  const auto made = pt::calls_of("QTNewGWorld");
  // Fatal on a mismatch, since the next check reads the first element.
  ASSERT_EQ(made.size(), 1u);
  // 32-bit pixels, bounds 0, 0, 240, 320, no colour table, no device, no flags.
  EXPECT_EQ(made[0].values, (std::vector<int64_t>{32, 0, 0, 240, 320, 0, 0, 0}));
  EXPECT_EQ(pt::live("gworld"), 1);
  const auto calls = pt::calls();
  // Gives the position of the first call with this name, or the length of the log if there is
  // none. A missing EnterMovies therefore gets a position past QTNewGWorld, and the order check
  // below fails as it should.
  auto index = [&](const char* name) {
    return std::find_if(calls.begin(), calls.end(), [&](auto& c) { return c.name == name; }) - calls.begin();
  };
  EXPECT_LT(index("EnterMovies"), index("QTNewGWorld"));
}

// Old and partial hosts: the start sequence carries on without what is missing.
struct OldHost {
  // Ends up in the generated test name, so it has to be unique in the list and made of letters and
  // digits.
  const char* name;
  Options options;
};
// GoogleTest finds this overload by argument type and uses it to show the parameter; otherwise it
// would dump the bytes of the struct.
void PrintTo(const OldHost& p, std::ostream* os) { *os << p.name; }

class OldHosts : public Loaded, public ::testing::WithParamInterface<OldHost> {};

TEST_P(OldHosts, RegisterAllSevenClasses) {
  Load(GetParam().options);
  EXPECT_EQ(rt->class_names().size(), 7u);
  EXPECT_EQ(ht::lookups(*rt, "RegisterPluginVersion"), 1);
  EXPECT_EQ(ht::lookups(*rt, "REALGetRBVersion"), 1);
}

// The name becomes the last part of the test's full name, as in
// Start/OldHosts.RegisterAllSevenClasses/NoVersion, which lets a filter pick out one host.
INSTANTIATE_TEST_SUITE_P(
    Start, OldHosts,
    ::testing::Values(OldHost{"NoVersion", {AppKind::Desktop, std::nullopt, {}}},
                      OldHost{"NoPluginVersion", {AppKind::Console, 2011.0, {"RegisterPluginVersion"}}},
                      OldHost{"NoMovieStart", {AppKind::Web, 2013.0, {"REALenterMovies"}}}),
    [](const auto& p) { return std::string(p.param.name); });

// The failure has to be armed before Load, because the GWorld is made while the plug-in starts.
// Setting gworlds to 0 tells TearDown to expect none; with the default of 1 its last check would
// fail.
TEST_F(Loaded, FailedGWorldIsNotFatal) {
  pt::fail_next("QTNewGWorld", -108);
  gworlds = 0;
  Load();
  EXPECT_EQ(pt::live("gworld"), 0);
  EXPECT_EQ(rt->class_names().size(), 7u);
}

TEST_F(Loaded, AvailableNeedsNoInstanceAndNoPlatform) {
  Load();
  pt::clear_calls();
  const Value v = rt->call_shared("CapvoxKTZ", "available");
  ASSERT_TRUE(std::holds_alternative<bool>(v));
  EXPECT_TRUE(std::get<bool>(v));
  EXPECT_TRUE(pt::calls().empty());
  EXPECT_EQ(ht::live(*rt, "CapvoxKTZ"), 0);
}

// Standard accessors: host code reads and writes the class data field itself; no
// routine of the plug-in runs and the platform is never asked.
TEST_F(Loaded, StandardAccessorsWorkOnClassData) {
  Load();
  struct Case {
    const char* className;
    const char* property;
  } readOnly[] = {
      {"CapvoxOutputKTZ", "OutputHandle"},      {"CapvoxOutputKTZ", "SeqGrabHandle"},
      {"CapvoxDeviceKTZ", "Flags"},             {"CapvoxDeviceListKTZ", "Count"},
      {"CapvoxDeviceListKTZ", "Selected"},      {"CapvoxDeviceInputKTZ", "Flags"},
      {"CapvoxDeviceInputListKTZ", "Count"},    {"CapvoxDeviceInputListKTZ", "Selected"},
      {"CapvoxKTZ", "SequenceGrabberHandle"},
  };
  // Drops the calls made while loading; from here on an empty log proves that the accessors stayed
  // inside host code.
  pt::clear_calls();
  // Each round writes -7 straight into the field and reads it back through the host, which shows
  // that the property's param points at the right bytes. The value differs both from the zero fill
  // and from the 1 that the refused write tries to store.
  for (const Case& c : readOnly) {
    SCOPED_TRACE(std::string(c.className) + "." + c.property);
    Object obj = rt->make(c.className);
    EXPECT_EQ(std::get<int32_t>(rt->get(obj, c.property)), 0);  // zero-filled
    *Field<int32_t>(obj, c.className, Param(c.className, c.property)) = -7;
    EXPECT_EQ(std::get<int32_t>(rt->get(obj, c.property)), -7);
    // These properties offer no way to write, so the host has to throw, and the next line makes
    // sure the field was not changed before it did.
    EXPECT_THROW(rt->set(obj, c.property, int32_t(1)), capvox::host::Error);
    EXPECT_EQ(*Field<int32_t>(obj, c.className, Param(c.className, c.property)), -7);
    EXPECT_TRUE(pt::calls().empty());
    *Field<int32_t>(obj, c.className, Param(c.className, c.property)) = 0;  // nothing for a destructor
  }

  // LastError takes any integer from host code.
  for (const char* className : {"CapvoxOutputKTZ", "CapvoxKTZ"}) {
    SCOPED_TRACE(className);
    Object obj = rt->make(className);
    // The extremes of the 32-bit range and the values around zero show that nothing is clamped or
    // filtered. Each value is checked in the field and through the getter, so a matching error in
    // both directions cannot hide.
    for (int32_t value : {INT32_MIN, -1, 0, 1, 0x7FFFFFFF}) {
      rt->set(obj, "LastError", value);
      EXPECT_EQ(*Field<int32_t>(obj, className, Param(className, "LastError")), value);
      EXPECT_EQ(std::get<int32_t>(rt->get(obj, "LastError")), value);
    }
    EXPECT_TRUE(pt::calls().empty());
  }

  // One byte for Boolean, a host reference for String.
  Object device = rt->make("CapvoxDeviceKTZ");
  *Field<uint8_t>(device, "CapvoxDeviceKTZ", Param("CapvoxDeviceKTZ", "DeviceAvailable")) = 1;
  EXPECT_EQ(std::get<bool>(rt->get(device, "DeviceAvailable")), true);
  // The field is to own one reference. release() gives up the temporary Object's hold without
  // dropping the count, so the string stays alive for as long as the field points at it.
  REALstring* name = Field<REALstring>(device, "CapvoxDeviceKTZ", Param("CapvoxDeviceKTZ", "Name"));
  *name = reinterpret_cast<REALstring>(rt->string("Camera").release());
  {
    // The inner block ends v, and the Object inside it, before the field's own reference is
    // dropped below.
    const Value v = rt->get(device, "Name");
    EXPECT_EQ(rt->bytes(std::get<Object>(v)), "Camera");
  }
  // The adopted temporary takes over the field's reference and releases it at the end of the
  // statement. The field is then set to null, so the device's destructor does not meet a string
  // that has already been given back.
  Object::adopt(reinterpret_cast<REALobject>(*name));  // drops the field's reference
  *name = nullptr;
  // An unset object property may come back as an empty value or as a null Object, and both are
  // accepted. The order of the two tests matters: std::get<Object> would throw on the empty value,
  // and || stops before reaching it.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rt->get(device, "Inputs")) ||
              !std::get<Object>(rt->get(device, "Inputs")));

  EXPECT_TRUE(pt::calls().empty());
}

// Every class registers its entries in the order host code has always seen them, each
// with its routine: CapvoxKTZ its 70 properties, 30 methods, one event and one shared
// method.
TEST_F(Loaded, TablesKeepTheirOrder) {
  Load();
  // Names and types in registration order. Both are compared with case, so the lower-case "double"
  // of AudioInputRate is part of what is checked and must not be tidied to match the others.
  const std::vector<std::pair<std::string, std::string>> properties = {
      {"Paused", "Boolean"}, {"FPS", "Double"}, {"AverageFPS", "Double"}, {"CurrentFrame", "Picture"},
      {"Recording", "Boolean"}, {"Previewing", "Boolean"}, {"MaximumVideoWidth", "Integer"},
      {"MaximumVideoHeight", "Integer"}, {"SequenceGrabberHandle", "Integer"}, {"VideoChannelHandle", "Integer"},
      {"AudioChannelHandle", "Integer"}, {"VideoCompressor", "String"}, {"RequestedDataRate", "Integer"},
      {"MaxFrameRate", "Integer"}, {"LastError", "Integer"}, {"VideoPlayFlags", "Integer"},
      {"AudioPlayFlags", "Integer"}, {"AudioVolume", "Integer"}, {"DataRate", "Integer"},
      {"VideoTimeScale", "Integer"}, {"AudioTimeScale", "Integer"}, {"FrameRate", "Double"},
      {"VideoDevice", "String"}, {"AudioDevice", "String"}, {"VideoSettings", "String"},
      {"AudioSettings", "String"}, {"Settings", "String"}, {"TimeRemaining", "Integer"},
      {"StorageSpaceRemaining", "Double"}, {"MaximumRecordTime", "Integer"}, {"AudioInputRate", "double"},
      {"VideoOutput", "CapvoxOutputKTZ"}, {"AudioOutput", "CapvoxOutputKTZ"}, {"VideoUsage", "Integer"},
      {"AudioUsage", "Integer"}, {"VideoLeft", "Integer"}, {"VideoTop", "Integer"}, {"VideoWidth", "Integer"},
      {"VideoHeight", "Integer"}, {"VideoChannelLeft", "Integer"}, {"VideoChannelTop", "Integer"},
      {"VideoChannelWidth", "Integer"}, {"VideoChannelHeight", "Integer"}, {"VideoGammaRed", "Integer"},
      {"VideoGammaGreen", "Integer"}, {"VideoGammaBlue", "Integer"}, {"VideoSaturation", "Integer"},
      {"VideoHue", "Integer"}, {"VideoSharpness", "Integer"}, {"VideoContrast", "Integer"},
      {"VideoBrightness", "Integer"}, {"VideoWhiteLevel", "Integer"}, {"VideoBlackLevel", "Integer"},
      {"VideoDefaultSaturation", "Integer"}, {"VideoDefaultHue", "Integer"}, {"VideoDefaultSharpness", "Integer"},
      {"VideoDefaultContrast", "Integer"}, {"VideoDefaultBrightness", "Integer"},
      {"VideoDefaultWhiteLevel", "Integer"}, {"VideoDefaultBlackLevel", "Integer"},
      {"SoundInputDriverHandle", "Integer"}, {"SoundRecordChunkSize", "Integer"}, {"VideoDeviceInput", "Integer"},
      {"AudioDeviceInput", "Integer"}, {"VideoDeviceName", "String"}, {"AudioDeviceName", "String"},
      {"VideoDeviceInputName", "String"}, {"AudioDeviceInputName", "String"}, {"SettingsDialogOpen", "Boolean"},
      {"DisableDecode", "Boolean"}};
  // A property named here must have a setter and one left out must have none. Only membership
  // counts, so the order of this list is free.
  const std::vector<std::string> settable = {
      "FPS", "AverageFPS", "VideoCompressor", "RequestedDataRate", "MaxFrameRate", "LastError", "VideoPlayFlags",
      "AudioPlayFlags", "AudioVolume", "FrameRate", "VideoDevice", "AudioDevice", "VideoSettings", "AudioSettings",
      "Settings", "MaximumRecordTime", "AudioInputRate", "VideoOutput", "AudioOutput", "VideoUsage", "AudioUsage",
      "VideoGammaRed", "VideoGammaGreen", "VideoGammaBlue", "VideoSaturation", "VideoHue", "VideoSharpness",
      "VideoContrast", "VideoBrightness", "VideoWhiteLevel", "VideoBlackLevel", "SoundRecordChunkSize",
      "VideoDeviceInput", "AudioDeviceInput", "DisableDecode"};
  // Built by now, with the channel parameters, image controls and devices.
  const std::vector<std::string> built = {
      "MaximumVideoWidth", "VideoCompressor", "FrameRate", "VideoDevice", "AudioDevice", "StorageSpaceRemaining",
      "VideoChannelHeight", "VideoGammaBlue", "VideoDefaultBlackLevel", "VideoDeviceInput", "AudioDeviceInputName"};
  // Whole declarations, compared character for character, including parameter names, case and
  // spaces. Literals that stand next to each other without a comma form one declaration, as in
  // GetAudioInputParameters.
  const std::vector<std::string> methods = {
      "SetVideoChannelSize(left as integer, top as integer, width as integer, height as integer)",
      "SetVideoSize(left as integer, top as integer, width as integer, height as integer)", "InitGrabber",
      "InitFrameBuffer(width as integer, height as integer) as boolean", "InitSound", "InitVideo", "Idle", "Close",
      "Pause", "Resume", "CreateEmptyMovie(file as folderitem)", "Stop", "GetMovie as movie", "Release",
      "VideoDeviceList as CapvoxDeviceListKTZ", "AudioDeviceList as CapvoxDeviceListKTZ", "AskAudioSettings",
      "AskVideoSettings", "StartRecord", "StartPreview",
      "NewOutput(file as folderitem, flags as integer) as CapvoxOutputKTZ",
      "SetDataOutput(file as folderitem, flags as integer)",
      "GetDataOutput(byref file as folderitem, byref flags as integer)", "Prepare",
      "GetAudioInputParameters(byref Samplesize as integer, byref numchannels as integer, byref CompressionType "
      "as string)",
      "SetAudioInputParameters(Samplesize as integer, numchannels as integer, CompressionType as string)",
      "SoundLevelMeterEnabled as boolean", "GetSoundLevelMeterValue as integer",
      "SoundPlaythroughEnabled as integer", "SoundLevels as memoryblock"};

  const REALclassDefinition* g = rt->definition("CapvoxKTZ");
  // This cursor into the expected list only moves forward, and that is what checks the order. If
  // FPS were registered before Paused, FPS would match at index 1 and move the cursor to 2; the
  // search for Paused would then run off the end and fail.
  size_t next = 0;
  std::vector<std::string> registered;
  for (uintptr_t i = 0; i < g->propertyCount; i++) {
    const REALproperty& p = g->properties[i];
    SCOPED_TRACE(p.name);
    while (next < properties.size() && properties[next].first != p.name) next++;
    // Has to be fatal, since the expected entry at this index is read next.
    ASSERT_LT(next, properties.size()) << "out of order or unknown";
    EXPECT_STREQ(p.type, properties[next].second.c_str());
    EXPECT_NE(p.getter, nullptr);
    const bool canSet = std::find(settable.begin(), settable.end(), p.name) != settable.end();
    // Works in both directions: a setter that is missing and one that should not exist both fail.
    EXPECT_EQ(p.setter != nullptr, canSet);
    registered.push_back(p.name);
    next++;
  }
  // Reports a missing property by name, where the count below would show only two differing
  // numbers.
  for (const std::string& name : built)
    EXPECT_NE(std::find(registered.begin(), registered.end(), name), registered.end()) << name;
  // The walk above accepts gaps, so by itself it proves only an ordered subset. Equal counts rule
  // the gaps out and make the match exact; the same holds for the methods.
  EXPECT_EQ(g->propertyCount, properties.size());
  EXPECT_EQ(g->methodCount, methods.size());
  EXPECT_EQ(g->eventCount, 1u);
  EXPECT_EQ(g->sharedMethodCount, 1u);
  // The cursor starts over for the methods, which follow the same forward-only walk with the full
  // declaration as the key.
  next = 0;
  for (uintptr_t i = 0; i < g->methodCount; i++) {
    const std::string decl = g->methods[i].declaration;
    while (next < methods.size() && methods[next] != decl) next++;
    ASSERT_LT(next, methods.size()) << decl << " out of order or unknown";
    EXPECT_NE(g->methods[i].routine, nullptr);
    next++;
  }

  // The device classes are complete: every entry, in order, and Close is the destructor.
  struct Entry {
    const char* name;
    const char* type;
  };
  // One expected class: its properties and methods in registration order. Close has to stay last
  // in `methods`, because the destructor check below takes the last entry.
  struct Table {
    const char* className;
    std::vector<Entry> properties;
    std::vector<std::string> methods;
  } tables[] = {
      {"CapvoxDeviceListKTZ", {{"Count", "Integer"}, {"Selected", "Integer"}},
       {"Item(index as integer) as CapvoxDeviceKTZ", "Close"}},
      {"CapvoxDeviceKTZ",
       {{"Name", "String"}, {"Icon", "Picture"}, {"Flags", "Integer"}, {"DeviceAvailable", "Boolean"},
        {"Inputs", "CapvoxDeviceInputListKTZ"}},
       {"Close"}},
      {"CapvoxDeviceInputListKTZ", {{"Count", "Integer"}, {"Selected", "Integer"}},
       {"Item(index as integer) as CapvoxDeviceInputKTZ", "Close"}},
      {"CapvoxDeviceInputKTZ", {{"Name", "String"}, {"Icon", "Picture"}, {"Flags", "Integer"}}, {"Close"}},
  };
  // A pointer with all bits set marks a standard accessor. It is not the address of a routine and
  // is only compared here; the host reads the field on its own when it finds this marker.
  const void* standard = reinterpret_cast<void*>(~uintptr_t{0});
  for (const Table& t : tables) {
    SCOPED_TRACE(t.className);
    const REALclassDefinition* d = rt->definition(t.className);
    // Fatal because the loop below indexes the registered table by the expected size.
    ASSERT_EQ(d->propertyCount, t.properties.size());
    for (size_t i = 0; i < t.properties.size(); i++) {
      EXPECT_STREQ(d->properties[i].name, t.properties[i].name);
      EXPECT_STREQ(d->properties[i].type, t.properties[i].type);
      EXPECT_EQ(d->properties[i].getter, standard);
      // With no setter, host code can read these properties but not assign them.
      EXPECT_EQ(d->properties[i].setter, nullptr);
    }
    ASSERT_EQ(d->methodCount, t.methods.size());
    // The right side is a std::string, so the text is compared and not the two pointers.
    for (size_t i = 0; i < t.methods.size(); i++) EXPECT_EQ(d->methods[i].declaration, t.methods[i]);
    ASSERT_NE(d->destructor, nullptr);
    // Calling Close and destroying the instance enter the same routine. Host code may do the first
    // before the second happens, so the routine has to cope with an instance that is already
    // closed.
    EXPECT_EQ(d->methods[t.methods.size() - 1].routine, d->destructor);
  }
}

}  // namespace
