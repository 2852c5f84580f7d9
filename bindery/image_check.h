// Whether the game in this process is laid out the way Bindery expects.
#pragma once

// True when the image at 0x400000 is a PE image whose SizeOfImage covers
// every fixed address Bindery uses, and the key-name call is a call
// instruction.
bool HostImageFitsBindery();
