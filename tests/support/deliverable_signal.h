#pragma once

// Whether a process here ends by signo raised in itself with its default
// action. An emulator of another architecture (qemu-user) keeps the top
// real-time signals for itself and cannot deliver them to its guest: tests
// of every signal leave those out there.
bool signal_deliverable(int signo);
