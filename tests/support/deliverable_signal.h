#pragma once

// Whether a process here ends by signo raised in itself with its default
// action. An emulator of another architecture (qemu-user) keeps the top
// real-time signals for itself and cannot deliver them to its guest: tests
// of every signal leave those out there.
bool signal_deliverable(int signo);

// Whether a process here can hold signo back: blocked, raised, and still
// alive. An emulator (qemu-user) ends its guest at once by the signals that
// dump core, whatever the guest's mask.
bool signal_holdable(int signo);

// Whether the programs under test run through an emulator of another
// architecture (a cross build's tests under qemu-user).
bool programs_emulated();
