// Anchors the shared test-support library, which may otherwise hold no sources.
