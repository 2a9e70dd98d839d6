// ...and the back-end asks the grabber: a circle, and a back-end that sees the grabber.
#pragma once
#include "capture/grabber.h"
