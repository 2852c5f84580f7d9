// Stainward's replacement for the game's routine that places an object's
// timed blood decals.
#pragma once

// Member function of the game object on which the call is made (thiscall,
// no stack arguments): hands every decal of the object's two tables whose
// time has come to the game's placement routine, once each.
__attribute__((thiscall)) void PlaceTimedDecals(void* object);
