// Symbol visibility for librgsupport: the library is built with hidden
// visibility, and only what is marked here is part of its interface.
#pragma once

#define RG_EXPORT __attribute__((visibility("default")))
