#include "messages.h"

#include <platform/movies.h>
#include <platform/types.h>

#include <cerrno>
#include <cstring>

namespace app_messages {

namespace {
const char* program_name = "capvox";
}  // namespace

void SetProgramName(const char* name) { program_name = name; }

const char* ProgramName() { return program_name; }

const char* Words(int32_t code) {
  switch (code) {
    case dskFulErr: return "no space left on the disk, or a file size limit was reached";
    case permErr: return "permission denied, or the file system is read-only";
    case dirNFErr: return "no such folder";
    case fnfErr: return "no such file";
    case bdNamErr: return "the file name is too long for the file system, or not one it takes";
    case ioErr: return "the disk could not read or write it (input/output error)";
    case dupFNErr: return "the file exists";
    case fBsyErr: return "the file is in use by another recording";
    case memFullErr: return "out of memory";
    case userCanceledErr: return "cancelled";
    case digiUnimpErr: return "the device has no such control";
    case noCodecErr: return "no such compressor";
    case codecErr: return "the frame could not be compressed or decoded";
    case codecBadDataErr: return "the data are damaged or of a kind this program does not read";
    case noDeviceForChannel: return "the device is gone or cannot be opened";
    case deviceCantMeetRequest: return "the device is busy, or cannot give that format or size";
    case cantDoThatInCurrentMode: return "not possible while capture runs";
    case couldntGetRequiredComponent: return "a part of the capture platform is missing";
    case paramErr: return "a value out of range";
    default: return nullptr;
  }
}

std::string Explain(int32_t code) {
  const char* words = Words(code);
  return std::string(words ? words : "refused") + " (error " + std::to_string(code) + ")";
}

std::string System(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return "no space left on the disk";
    case EFBIG: return "a file size limit was reached";
    case EROFS: return "the file system is read-only";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOENT: return "no such file or folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "it is a folder";
    case ENAMETOOLONG: return "the name is too long for the file system";
    case ENXIO: return "no program is reading from it";
    case EIO: return "the disk could not read or write it (input/output error)";
    default: return std::strerror(err);
  }
}

const char* Compressors() { return "jpeg, raw, 2vuy, yuvs"; }

const char* SoundRates() { return "8000, 11025, 16000, 22050, 32000, 44100 and 48000 Hz"; }

}  // namespace app_messages
