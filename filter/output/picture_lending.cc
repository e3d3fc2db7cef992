// Retrieval of a picture the board lends (no-copy retrieval): borrow the board's buffers, copy the
// picture out of them, give them back. Apart from the copies so that code using only the copies
// does not need the device library at link time.
#include <string.h>

#include "filter/output/caption_extract.h"
#include "filter/output/picture_copy.h"

DtsStatus ProcessOutputNoCopy(DtsDeviceHandle device, uint32_t timeoutMs, ProcOutRecord* request) {
  if (request == nullptr || !(request->flags & DTS_REQ_SIZE_VALID)) return 1;
  ProcOutRecord picture;
  memset(&picture, 0, sizeof(picture));
  picture.skip_count = request->skip_count;
  DtsStatus status = DtsProcOutputNoCopy(device, timeoutMs, &picture);
  if (status == DTS_STS_FMT_CHANGE) {
    // A format change lends no buffers; the new format is all the request needs.
    memcpy(&request->picture, &picture.picture, sizeof(PictureInfo));
    request->flags |= picture.flags;
    return status;
  }
  if (status != DTS_STS_SUCCESS) return status;

  request->library_value = picture.library_value;
  const uint32_t pitch = LibraryLinePitch(request->picture.width);
  uint8_t* block = nullptr;
  DtsStatus result = LocatePictureInfoBlock(&picture, request->picture.height, &block, pitch);
  if (result != DTS_STS_SUCCESS) {
    DtsReleaseOutputBuffs(device, nullptr, 0);
    return result;
  }
  picture.flags |= request->flags;
  if (picture.packing == 1 || picture.packing == 2) {
    result = CopyPacked422(request, &picture);
  } else if (request->flags & DTS_REQ_YV12) {
    result = CopyPlanar420ToYV12(&picture, request);
  } else {
    result = CopyPlanar420(request, &picture);
  }
  if (result == DTS_STS_SUCCESS) {
    memcpy(&request->picture, &picture.picture, sizeof(PictureInfo));
    ExtractCaptionData(pitch, request, block);
    request->flags |= picture.flags;
  }
  const DtsStatus released = DtsReleaseOutputBuffs(device, nullptr, 0);
  return result != DTS_STS_SUCCESS ? result : released;
}
