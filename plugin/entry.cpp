#include <capvox/abi.h>

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver) {}
