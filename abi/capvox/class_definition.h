// A class definition record filled by field name instead of by word position. Each
// table's entry count is taken from the array itself, so a row added to a table can
// never disagree with the count the host reads.
#pragma once

#include <capvox/abi.h>

#include <cstddef>

namespace capvox {

class ClassDefinition {
 public:
  // Record version 9, the name and the declared class data size; every other word 0.
  constexpr ClassDefinition(const char* name, uintptr_t dataSize) {
    record_.version = kREALClassDefinitionVersion;
    record_.name = name;
    record_.dataSize = dataSize;
  }

  constexpr ClassDefinition& superName(const char* name) {
    record_.superName = name;
    return *this;
  }
  ClassDefinition& destructor(void (*routine)(REALobject)) {
    record_.destructor = reinterpret_cast<void*>(routine);
    return *this;
  }
  template <size_t N>
  constexpr ClassDefinition& properties(REALproperty (&t)[N]) {
    return table(record_.properties, record_.propertyCount, t);
  }
  template <size_t N>
  constexpr ClassDefinition& methods(REALmethodDefinition (&t)[N]) {
    return table(record_.methods, record_.methodCount, t);
  }
  template <size_t N>
  constexpr ClassDefinition& events(REALevent (&t)[N]) {
    return table(record_.events, record_.eventCount, t);
  }
  template <size_t N>
  constexpr ClassDefinition& eventInstances(REALeventInstance (&t)[N]) {
    return table(record_.eventInstances, record_.eventInstanceCount, t);
  }
  template <size_t N>
  constexpr ClassDefinition& sharedMethods(REALmethodDefinition (&t)[N]) {
    return table(record_.sharedMethods, record_.sharedMethodCount, t);
  }
  // Word 20, which only the host interprets.
  constexpr ClassDefinition& hostWord20(uintptr_t value) {
    record_.hostWord20 = value;
    return *this;
  }

  constexpr operator REALclassDefinition() const { return record_; }

 private:
  template <typename Entry, size_t N>
  constexpr ClassDefinition& table(Entry*& entries, uintptr_t& count, Entry (&t)[N]) {
    entries = t;
    count = N;
    return *this;
  }

  REALclassDefinition record_{};
};

}  // namespace capvox
