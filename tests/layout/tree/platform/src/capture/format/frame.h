// The frame formats sit below the devices: one that asks a back-end breaks the layout.
#pragma once
#include "capture/devices/camera.h"
