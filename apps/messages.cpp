// The one table of error words.
#include "messages.h"

#include <platform/movies.h>
#include <platform/types.h>

namespace capture_messages {

const char* Reason(int32_t err) {
  switch (err) {
    case dskFulErr: return "no space left (the disk is full or a file size limit was reached)";
    case permErr: return "permission denied";
    case dirNFErr: return "no such folder";
    case bdNamErr: return "the file name does not fit the file system";
    case ioErr: return "input/output error (is it a folder?)";
    case dupFNErr: return "a recording there was cut off; run capvox-capture --repair on it first";
    default: break;
  }
  // Those a camera and its controls give.
  switch (err) {
    case digiUnimpErr: return "the camera has no such control";
    case noDeviceForChannel: return "the camera is gone (unplugged, or its driver unloaded)";
    case deviceCantMeetRequest: return "the camera is busy or cannot give that size";
    case cantDoThatInCurrentMode: return "not while the camera is running";
    case paramErr: return "the value was refused";
    case codecBadDataErr: return "the camera's picture could not be decoded";
    default: return "the platform refused it";
  }
}

std::string Explain(int32_t err) { return std::string(Reason(err)) + " (error " + std::to_string(err) + ")"; }

}  // namespace capture_messages
