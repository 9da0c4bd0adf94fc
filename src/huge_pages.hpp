// A hint to the kernel for large buffers.
#pragma once

#include <cstddef>

// Asks the kernel to back a large buffer with huge pages before it is first written: a 64 MB
// file otherwise costs tens of thousands of page faults, each dear on a virtual machine.
void preferHugePages(void* data, std::size_t bytes);
