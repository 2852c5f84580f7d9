// The game reaches this routine with arguments in registers (player in ECX,
// slot in EAX, weapon back in EAX, nothing on the stack), a convention no
// compiler can name, so the call is made in assembly. The routine is only
// known to leave ESP balanced; everything else it may change is either
// declared to the compiler (EAX, ECX, EDX, flags, memory, the vector and x87
// registers) or saved around the call here (EBX, ESI, EDI, EBP), so the
// bridge holds even if the routine keeps fewer registers than a member
// function of the game would. The same code builds for Windows and the test
// bed.

#include "bindery/weapon_in_slot.h"

#include "host/bindery.h"

void* WeaponInSlot(void* player, std::int32_t slot)
{
    std::uint32_t result = static_cast<std::uint32_t>(slot);
    void* object = player;
    std::uintptr_t routine = host::bindery::kWeaponInSlot;
    asm volatile(
        "push %%ebp\n\t"
        "push %%ebx\n\t"
        "push %%esi\n\t"
        "push %%edi\n\t"
        "call *%%edx\n\t"
        "pop %%edi\n\t"
        "pop %%esi\n\t"
        "pop %%ebx\n\t"
        "pop %%ebp"
        : "+a"(result), "+c"(object), "+d"(routine)
        :
        : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
          "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
    return reinterpret_cast<void*>(result);
}
