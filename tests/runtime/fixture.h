// A small plug-in of the runtime tests' own: classes with every property, method and
// event shape, loaded with dlopen like the real plug-in.
#pragma once

#include <capvox/abi.h>

#include <cstdint>
#include <vector>

struct FixtureData {
  int32_t count;      // "Count": standard getter and setter
  bool flag;          // "Flag"
  double ratio;       // "Ratio"
  REALstring name;    // "Name"
  REALpicture pic;    // "Pic"
  REALobject peer;    // "Peer" (FixtureKTZ)
  int32_t fixed;      // "Fixed": standard getter, read-only
  int32_t routed;     // "Routed": getter and setter routines
  double level;       // "Level" (double): routines
  REALstring label;   // "Label": routines
  bool enabled;       // method "Enabled as boolean" with a second routine
  REALobject timer;   // made by "MakeTimer"
};

struct FixtureSubData {
  int32_t extra;  // "Extra": standard accessor at offset 0 of the subclass's own data
};

struct FixtureTimerData {
  REALobject owner;   // the FixtureKTZ that holds this timer (no reference)
  bool drop_in_action;
  int32_t fired;
};

// What the fixture's routines saw.
struct FixtureState {
  int routed_gets = 0;
  int routed_sets = 0;
  uintptr_t last_param = 0;
  int destroyed = 0;
  int sub_destroyed = 0;
  int fired = 0;          // "Fire" calls that found a routine
  int fired_without = 0;  // "Fire" calls that got null from GetEventInstance
  int tally_result = -1;
  std::vector<int64_t> timer_fires;  // platform clock at each Action, microseconds
  double host_version = -1;
  int32_t enter_movies = -999;
};

extern "C" FixtureState* fixture_state();
