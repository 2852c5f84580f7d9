// The last value each object holds from its last successful set, per
// elided setter, and the tracking of calls in flight that keeps a cached
// value from outliving what FMOD holds. Guarded by one lock, the cache
// lock, which is never held across a call into FMOD.
#pragma once

// Empties the four caches under the cache lock (the audio installer).
void ClearSetterCaches();
