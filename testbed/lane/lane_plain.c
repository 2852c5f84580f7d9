/* A plain program, not the game: it hands over to the lane's runtime. */
#include <windows.h>

int main(void)
{
    HMODULE runtime = LoadLibraryA("CorvelleLane.dll");
    FARPROC plainMain = runtime ? GetProcAddress(runtime, "PlainMain") : NULL;
    return plainMain ? ((int (*)(void))plainMain)() : 3;
}
