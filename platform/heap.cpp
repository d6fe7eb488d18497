// The process heap: a fixed handle over malloc.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "wavein_api.h"

#include <cstdlib>

extern "C" {

HANDLE WINAPI GetProcessHeap(void) {
  // Only its address serves, as a non-null handle that stays the same for the whole process.
  static int process_heap;
  return &process_heap;
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != GetProcessHeap()) return nullptr;
  // malloc(0) may return null, which reads as out of memory, so 0 bytes becomes 1.
  const size_t bytes = dwBytes ? dwBytes : 1;
  return (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes) : std::malloc(bytes);
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  (void)dwFlags;
  if (hHeap != GetProcessHeap()) return FALSE;
  // Null is a no-op here and still returns TRUE.
  std::free(lpMem);
  return TRUE;
}

} // extern "C"
