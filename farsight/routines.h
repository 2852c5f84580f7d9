// The routines Farsight puts behind three of the game's calls, with the
// state they keep between calls. Each has exactly the convention of the call
// it answers; the game keeps its stack only 4-byte aligned, so each realigns.
#pragma once

#include "host/farsight.h"

#define FARSIGHT_CDECL __attribute__((cdecl, force_align_arg_pointer))
#define FARSIGHT_THISCALL __attribute__((thiscall, force_align_arg_pointer))

// Answers the auto-aim's approach call: snaps *angle to target, or steps it
// toward target at the game's rate. Returns angle.
FARSIGHT_CDECL float* AimApproach(float* angle, float* delta, float target, float rate,
                                  float snapThreshold);

// Answer the camera update's pitch call on `object`; the third stack
// argument is not used. Both return out2; only the standard one writes it.
FARSIGHT_THISCALL host::farsight::Vec4* CameraPitchStandard(void* object, host::farsight::Vec4* out2,
                                                            const host::farsight::Vec4* base,
                                                            std::uint32_t unused,
                                                            host::farsight::Matrix* frame,
                                                            host::farsight::Vec4* out);
FARSIGHT_THISCALL host::farsight::Vec4* CameraPitchAlternative(void* object, host::farsight::Vec4* out2,
                                                               const host::farsight::Vec4* base,
                                                               std::uint32_t unused,
                                                               host::farsight::Matrix* frame,
                                                               host::farsight::Vec4* out);

// Answers the HUD's crosshair call as the crosshair mode says.
FARSIGHT_CDECL void DrawCrosshair();

// The pitch the standard routine keeps (starts at 15.0).
extern float standardPitch;
// The pitch the alternative routine keeps, and the object it belongs to.
extern float altPitch;
extern void* altPitchOwner;
