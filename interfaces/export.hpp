#pragma once

// Symbols of the shared libraries are hidden unless marked with this.
#define ORVANE_API __attribute__((visibility("default")))
