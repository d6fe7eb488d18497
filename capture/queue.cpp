// The buffer return queue (not built yet).
