/*
 * Carries out the codec calls on libvpx's VP8 encoder, holding one context and one libvpx
 * configuration between calls. DefaultConfig has to come first, since Init refuses without it, and
 * Init opens the context that the later calls need. After Encode, NextPacket is called until it
 * returns false; the two share the iterator that walks the packets.
 */
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "zel/vpx/encoder/codec.h"

namespace zel {
namespace vpx {
namespace encoder {

namespace {

class Libvpx final : public ICodec {
 public:
  ~Libvpx() override { Destroy(); }

  bool DefaultConfig(Config& cfg) override {
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &m_cfg, 0) != VPX_CODEC_OK) return false;
    m_haveDefaults = true;
    cfg.width = m_cfg.g_w;
    cfg.height = m_cfg.g_h;
    cfg.threads = m_cfg.g_threads;
    cfg.timebaseNum = m_cfg.g_timebase.num;
    cfg.timebaseDen = m_cfg.g_timebase.den;
    cfg.targetBitrate = m_cfg.rc_target_bitrate;
    return true;
  }
  bool Init(const Config& cfg) override {
    if (!m_haveDefaults) return false;
    Apply(cfg);
    m_cfg.rc_end_usage = VPX_CQ;
    if (vpx_codec_enc_init(&m_ctx, vpx_codec_vp8_cx(), &m_cfg, 0) != VPX_CODEC_OK) return false;
    m_initialised = true;
    return true;
  }
  bool SetCpuUsed(int value) override {
    return m_initialised && vpx_codec_control(&m_ctx, VP8E_SET_CPUUSED, value) == VPX_CODEC_OK;
  }
  bool SetCqLevel(int value) override {
    return m_initialised && vpx_codec_control(&m_ctx, VP8E_SET_CQ_LEVEL, value) == VPX_CODEC_OK;
  }
  bool SetConfig(const Config& cfg) override {
    if (!m_initialised) return false;
    Apply(cfg);
    return vpx_codec_enc_config_set(&m_ctx, &m_cfg) == VPX_CODEC_OK;
  }
  Result Encode(uint8_t* i420, uint32_t width, uint32_t height, int64_t pts, bool forceKey,
                Deadline deadline) override {
    // Each frame's packets are walked from the start; without the reset NextPacket would carry on
    // from the previous frame's position.
    m_iter = nullptr;
    vpx_image_t image;
    // Alignment 1 means rows without padding, which is how the planes lie in i420; the image only
    // points at the caller's bytes.
    if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, width, height, 1, i420)) return Result::WrapFailed;
    if (!m_initialised) return Result::EncodeFailed;
    const vpx_codec_err_t e =
        vpx_codec_encode(&m_ctx, &image, pts, 1, forceKey ? VPX_EFLAG_FORCE_KF : 0,
                         deadline == Deadline::GoodQuality ? VPX_DL_GOOD_QUALITY : VPX_DL_REALTIME);
    return e == VPX_CODEC_OK ? Result::Ok : Result::EncodeFailed;
  }
  bool NextPacket(Packet& packet) override {
    if (!m_initialised) return false;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&m_ctx, &m_iter)) {
      // Packets of other kinds, such as statistics, are passed over.
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      packet.data = static_cast<const uint8_t*>(p->data.frame.buf);
      packet.size = p->data.frame.sz;
      packet.key = (p->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
      return true;
    }
    return false;
  }
  void Destroy() override {
    if (m_initialised) vpx_codec_destroy(&m_ctx);
    // Makes a second Destroy do nothing and the encoding calls refuse until Init runs again; the
    // defaults are kept for that.
    m_initialised = false;
  }
  const char* Name() const override { return vpx_codec_iface_name(vpx_codec_vp8_cx()); }

 private:
  // Copies only the fields of Config, so everything else keeps what the library or Init put there.
  void Apply(const Config& cfg) {
    m_cfg.g_w = cfg.width;
    m_cfg.g_h = cfg.height;
    m_cfg.g_threads = cfg.threads;
    m_cfg.g_timebase.num = cfg.timebaseNum;
    m_cfg.g_timebase.den = cfg.timebaseDen;
    m_cfg.rc_target_bitrate = cfg.targetBitrate;
  }

  vpx_codec_enc_cfg_t m_cfg = {};
  vpx_codec_ctx_t m_ctx = {};
  vpx_codec_iter_t m_iter = nullptr;
  bool m_haveDefaults = false;
  bool m_initialised = false;
};

}  // namespace

std::unique_ptr<ICodec> MakeLibvpxCodec() { return std::make_unique<Libvpx>(); }

}  // namespace encoder
}  // namespace vpx
}  // namespace zel
