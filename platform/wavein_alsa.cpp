// The wave-input calls over ALSA (not built yet).
