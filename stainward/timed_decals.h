// Stainward's replacement for the game's routine that places an object's
// timed blood decals.
#pragma once

// Member function of the game object on which the call is made (thiscall,
// no stack arguments): hands every decal of the object's two tables whose
// time has come to the game's placement routine, once each. The game calls
// with its stack only 4-byte aligned; the routine aligns its own.
__attribute__((thiscall, force_align_arg_pointer)) void PlaceTimedDecals(void* object);
