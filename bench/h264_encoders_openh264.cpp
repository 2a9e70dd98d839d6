// OpenH264's side of bench_h264_encoders: the real-time camera use, CABAC, one thread.
#include "h264_encoders.h"

#include <wels/codec_api.h>

#include <time.h>

#include <cstring>

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

Result run_openh264(const std::vector<uint8_t>& src, int w, int h, int frames, int bitrate,
                    std::vector<uint8_t>& stream) {
  ISVCEncoder* enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = w, p.iPicHeight = h;
  p.fMaxFrameRate = 30;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = w;
  p.sSpatialLayers[0].iVideoHeight = h;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  p.iEntropyCodingModeFlag = 1;
  p.uiIntraPeriod = 60;
  p.iMultipleThreadIdc = 1;
  p.bEnableFrameSkip = false;
  int trace = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  enc->InitializeExt(&p);
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w, pic.iPicHeight = h;
  pic.iStride[0] = w, pic.iStride[1] = pic.iStride[2] = w / 2;
  SFrameBSInfo info;
  double t0 = cpu_seconds();
  for (int k = 0; k < frames; ++k) {
    uint8_t* y = const_cast<uint8_t*>(src.data()) + frameBytes * size_t(k);
    pic.pData[0] = y, pic.pData[1] = y + w * h, pic.pData[2] = y + w * h * 5 / 4;
    pic.uiTimeStamp = k * 33;
    std::memset(&info, 0, sizeof info);
    if (enc->EncodeFrame(&pic, &info) != 0) continue;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t n = 0;
      for (int i = 0; i < layer.iNalCount; ++i) n += size_t(layer.pNalLengthInByte[i]);
      stream.insert(stream.end(), layer.pBsBuf, layer.pBsBuf + n);
    }
  }
  Result r;
  r.cpu_ms = (cpu_seconds() - t0) * 1000 / frames;
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  r.bytes = stream.size();
  return r;
}

