// What the host programs say when the platform or the system refuses something: words
// a user can act on, with the number in brackets after them for a report. The capture
// tool and the web host take their words from here, and the manuals quote them.
#pragma once

#include <cstdint>
#include <string>

namespace app_messages {

// The name of the program, which its messages begin with: set once by main() before
// anything is said; "capvox" until then.
void SetProgramName(const char* name);
const char* ProgramName();

// The words for a platform result code; nullptr for a code that has none of its own.
const char* Words(int32_t code);

// The words and the code: "no space left on the disk, or a file size limit was
// reached (error -34)". A code without words of its own is "refused (error N)".
std::string Explain(int32_t code);

// The words for a system error number (errno) of a file operation.
std::string System(int err);

// The compressors the grabber's video channel takes, as --set VideoCompressor names
// them: "jpeg, raw, 2vuy, yuvs".
const char* Compressors();

// The sound rates a sound channel takes besides its device's own.
const char* SoundRates();

}  // namespace app_messages
