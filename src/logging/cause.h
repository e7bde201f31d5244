// Why the current call failed, in words a user can act on. The layer that
// understands a failure notes its cause; the export that knows the device's
// URI reports it in one error line. Kept per thread: a call runs on its
// caller's thread from start to end.
#pragma once

#include <string>

// Notes the cause of the current call's failure. The first note of a call
// is kept: what fails afterwards is a consequence of it.
void tovix_note_cause(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Forgets any note; each call starts with this.
void tovix_forget_cause();
// The noted cause, or fallback when there is none; forgets the note.
std::string tovix_take_cause(const char *fallback);
