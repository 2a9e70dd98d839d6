/*
 * Gives the plug-in's shared globals their single definitions, zero at start.
 */
#include "core/globals.h"

REALResolver gResolver;
double rbversion_rbversion;
GWorldPtr gGworld;
