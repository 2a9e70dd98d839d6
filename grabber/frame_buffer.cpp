// Teardown of what the data procedure decodes into: the decompression sequence, the
// cached CurrentFrame and the frame buffer. Shared by the lifecycle, the frame path
// and the settings code, none of which calls the others for it.
#include "grabber/frame_buffer.h"

#include "host/wrappers.h"
#include "support/quickdraw.h"

#include <platform/base.h>

void EndSequence(grabberClassData* d) {
  if (d->decompressSequence) {
    CDSequenceEnd(d->decompressSequence);
    d->decompressSequence = 0;
  }
}

void ClearDecompression(REALobject instance) { EndSequence(GrabberData(instance)); }

void DropCurrentFrame(grabberClassData* d) {
  if (REALpicture frame = d->currentFrame) {
    d->currentFrame = nullptr;
    REALUnlockObject(reinterpret_cast<REALobject>(frame));
  }
}

void DisposeFrameBuffer(grabberClassData* d) {
  if (GWorldPtr buffer = d->frameBuffer) {
    d->frameBuffer = nullptr;
    DisposeGWorld(buffer);
  }
}
