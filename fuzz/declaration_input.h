// Layout of a registration input, shared by the fuzzer and the seed writer.
//
//   u8 classes (mod 4, plus one); each class:
//     u8 flags (below)
//     kVersion: u32 version
//     str name
//     kSuper: u8 super pick: 0 "Timer", 1 an earlier class of this input (u8 index), 2 str,
//             else a built-in class by (pick - 3) mod 9
//     kBigSize: u32 data size; else range [0,512]
//     u8 x 5: counts of properties (mod 8), methods (mod 8), events, event instances and
//             shared methods (mod 4)
//     kNullTables: u8 mask of tables left null (properties 1, methods 2, events 4,
//             instances 8, shared 16); kHugeCounts: u8 mask of null tables whose count
//             becomes 4000 + u8
//     properties: str name, str type, u8 accessors (bits 0-1 getter, 2-3 setter: standard,
//                 routine, null, standard), kParamWord in them: u32 param, else range [0,600]
//     methods and shared methods: str declaration, u8 routines (bit 0 no routine, bit 1 a second routine)
//     events: str declaration; event instances: str name, u8 (bit 0 no routine)
//   then the host part: u8 flags of what host code tries (kMake, kProps, kCalls, kEvents)
// A str is a length byte and that many bytes; 0xFF is a null pointer.
#pragma once

#include "input.h"

#include <deque>
#include <optional>

namespace capvox::fuzz {

enum : uint8_t {
  kVersion = 1,
  kSuper = 2,
  kDestructor = 4,
  kBigSize = 8,
  kNullTables = 16,
  kHugeCounts = 32,
};
enum : uint8_t { kParamWord = 16 };
enum : uint8_t { kMake = 1, kProps = 2, kCalls = 4, kEvents = 8 };

using Str = std::optional<std::string>;

struct PropCase {
  Str name, type;
  uint8_t accessors = 0;
  uint32_t param = 0;
};
struct MethodCase {
  Str decl;
  uint8_t routines = 0;
};
struct InstanceCase {
  Str name;
  uint8_t routine = 0;
};

struct ClassCase {
  uint8_t flags = 0;
  uint32_t version = 9;
  Str name;
  uint8_t superPick = 0, superIndex = 0;
  Str superName;
  uint32_t dataSize = 0;
  uint8_t nullTables = 0, hugeCounts = 0, huge = 0;
  std::vector<PropCase> props;
  std::vector<MethodCase> methods, shared;
  std::vector<Str> events;
  std::vector<InstanceCase> instances;
};

struct DeclarationCase {
  std::vector<ClassCase> classes;
  uint8_t host = 0;

  static void write_str(Seed& s, const Str& v) {
    if (v)
      s.str(*v);
    else
      s.nostr();
  }

  void read(Input& in) {
    int n = in.u8() % 4 + 1;
    for (int i = 0; i < n; ++i) {
      ClassCase c;
      c.flags = in.u8();
      if (c.flags & kVersion) c.version = in.u32();
      c.name = in.str();
      if (c.flags & kSuper) {
        c.superPick = in.u8();
        if (c.superPick == 1) c.superIndex = in.u8();
        if (c.superPick == 2) c.superName = in.str();
      }
      c.dataSize = (c.flags & kBigSize) ? in.u32() : uint32_t(in.range(0, 512));
      size_t np = in.u8() % 8, nm = in.u8() % 8, ne = in.u8() % 4, ni = in.u8() % 4, ns = in.u8() % 4;
      if (c.flags & kNullTables) c.nullTables = in.u8();
      if (c.flags & kHugeCounts) c.hugeCounts = in.u8(), c.huge = in.u8();
      for (size_t k = 0; k < np; ++k) {
        PropCase p;
        p.name = in.str();
        p.type = in.str();
        p.accessors = in.u8();
        p.param = (p.accessors & kParamWord) ? in.u32() : uint32_t(in.range(0, 600));
        c.props.push_back(std::move(p));
      }
      for (size_t k = 0; k < nm; ++k) {
        MethodCase m;
        m.decl = in.str();
        m.routines = in.u8();
        c.methods.push_back(std::move(m));
      }
      for (size_t k = 0; k < ne; ++k) c.events.push_back(in.str());
      for (size_t k = 0; k < ni; ++k) {
        InstanceCase e;
        e.name = in.str();
        e.routine = in.u8();
        c.instances.push_back(std::move(e));
      }
      for (size_t k = 0; k < ns; ++k) {
        MethodCase m;
        m.decl = in.str();
        m.routines = in.u8();
        c.shared.push_back(std::move(m));
      }
      classes.push_back(std::move(c));
    }
    host = in.u8();
  }

  void write(Seed& s) const {
    s.u8(uint8_t(classes.size() - 1));
    for (const ClassCase& c : classes) {
      s.u8(c.flags);
      if (c.flags & kVersion) s.u32(c.version);
      write_str(s, c.name);
      if (c.flags & kSuper) {
        s.u8(c.superPick);
        if (c.superPick == 1) s.u8(c.superIndex);
        if (c.superPick == 2) write_str(s, c.superName);
      }
      if (c.flags & kBigSize)
        s.u32(c.dataSize);
      else
        s.range(0, int(c.dataSize));
      s.u8(uint8_t(c.props.size())).u8(uint8_t(c.methods.size())).u8(uint8_t(c.events.size()));
      s.u8(uint8_t(c.instances.size())).u8(uint8_t(c.shared.size()));
      if (c.flags & kNullTables) s.u8(c.nullTables);
      if (c.flags & kHugeCounts) s.u8(c.hugeCounts).u8(c.huge);
      for (auto& p : c.props) {
        write_str(s, p.name);
        write_str(s, p.type);
        s.u8(p.accessors);
        if (p.accessors & kParamWord)
          s.u32(p.param);
        else
          s.range(0, int(p.param));
      }
      for (auto& m : c.methods) write_str(s, m.decl), s.u8(m.routines);
      for (auto& e : c.events) write_str(s, e);
      for (auto& e : c.instances) write_str(s, e.name), s.u8(e.routine);
      for (auto& m : c.shared) write_str(s, m.decl), s.u8(m.routines);
    }
    s.u8(host);
  }
};

}  // namespace capvox::fuzz
