// A library's public header: one routine exported.
#pragma once

#pragma GCC visibility push(default)
int layout_api();
#pragma GCC visibility pop
