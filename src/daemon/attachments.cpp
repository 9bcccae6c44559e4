// The daemon's optional attachments: the on-demand profiling table, the cloud shipper and the
// OTLP exporter, which is handed each batch once it is stored.
#include "base/log.h"
#include "daemon/daemon.h"

namespace collector {

namespace {

// The shipper seen through the daemon's ports.
class shipperFeed final : public TraceFeed {
 public:
  explicit shipperFeed(std::shared_ptr<cloud::Shipper> s) : s_(std::move(s)) {}
  void OnTrace(const intake::Trace& t) override { s_->Observe(t); }

 private:
  std::shared_ptr<cloud::Shipper> s_;
};

class shipperStatus final : public CloudStatusProvider {
 public:
  explicit shipperStatus(std::shared_ptr<cloud::Shipper> s) : s_(std::move(s)) {}
  collector::CloudStatus CloudStatus() const override { return s_->CloudStatus(); }

 private:
  std::shared_ptr<cloud::Shipper> s_;
};

}  // namespace

void Daemon::startExporter() {
  if (cfg_.Otlp.Endpoint.empty() || otlp_) return;
  otlp::ExporterOptions opts;
  opts.Store = store_;  // its place in the traces' row order is kept there
  auto e = otlp::NewExporter(cfg_.Otlp, std::move(opts));
  if (!e) {
    base::Log("OTLP export disabled: {}", e.Err().Message());
    return;
  }
  std::shared_ptr<otlp::Exporter> exporter(std::move(*e));
  {
    std::lock_guard lk(shipperMu_);
    otlp_ = exporter;
  }
  exporter->Start();
  // The headers are never shown: their values are often credentials.
  const collector::ExportStatus st = exporter->Status();
  base::Log("   OTLP:      {} ({}, {}, sample {} %)", st.Endpoint, cfg_.Otlp.Protocol,
            cfg_.Otlp.Compression, cfg_.Otlp.SampleRate);
}

void Daemon::startShipper() {
  if (!cfg_.ControlPath.empty() && !control_) {
    auto t = control::OpenControlTable(cfg_.ControlPath);
    if (!t) {
      base::Log("Control table disabled: {}", t.Err().Message());
    } else {
      control_ = std::move(*t);
      base::Log("   Control:   {} ({} entries)", cfg_.ControlPath, control_->List().size());
    }
  }
  startExporter();
  if (cfg_.Cloud.Enabled && !cloud_) {
    auto s = cloud::NewShipper(cfg_.Cloud);
    if (!s) {
      base::Log("Cloud shipping disabled: {}", s.Err().Message());
      return;
    }
    cloud_ = std::shared_ptr<cloud::Shipper>(std::move(*s));
    cloud_->SetControlTable(control_.get());
    Subscribe(std::make_shared<shipperFeed>(cloud_));
    AttachShipperStatus(std::make_shared<shipperStatus>(cloud_));
    cloud_->Start();
    base::Log("   Cloud:     {} (traces sample {} %, buffer {} MB)", cfg_.Cloud.Endpoint,
              cfg_.Cloud.TraceSampleRate, cfg_.Cloud.BufferMaxMB);
  }
}

std::shared_ptr<otlp::Exporter> Daemon::exporter() const {
  std::lock_guard lk(shipperMu_);
  return otlp_;
}

uint64_t Daemon::expectExport() const {
  auto e = exporter();
  return e ? e->Expect() : 0;
}

void Daemon::exportStored(std::vector<intake::Trace>&& traces, const std::vector<int64_t>& ids,
                          uint64_t ticket) {
  auto e = exporter();
  if (!e) return;
  e->Observe(std::make_shared<const std::vector<intake::Trace>>(std::move(traces)), ids, ticket);
}

void Daemon::stopShipper() {
  // The shipper stays subscribed and keeps answering status: a late ingested trace only
  // lands in memory that is never sent.
  if (cloud_) cloud_->Stop();
  if (otlp_) otlp_->Stop();
  if (control_) {
    if (cloud_) cloud_->SetControlTable(nullptr);
    control_->Close();
    control_.reset();
  }
}

}  // namespace collector
