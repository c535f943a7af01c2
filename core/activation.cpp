/*
 * Runs the window's activation steps on the GUI thread and hands the connectivity test to a
 * worker. The answer is posted back to the event loop and handled by OnTestResult, guarded by a
 * weak pointer to alive_.
 */
#include "core/activation.h"

#include "core/globals.h"
#include "core/log.h"
#include "core/messages.h"

namespace velno {

Activation::Activation(ActivationHost& host, Services& services, WorkerRegistry& workers, EventLoop& loop)
    : host_(host), services_(services), workers_(workers), loop_(loop) {}

void Activation::OnActivate() {
  // alive_ is null only after Stop.
  if (!alive_) return;  // stopped
  TryWriteLog("FA 1571");
  host_.AdjustMainLayout();
  host_.SetPanelText(1, Msg("rsstarting") + " VELNO ...");
  host_.SetWindowTitle("VELNO " + VersionText);
  host_.SetPanelText(1, Msg("rscheckingupdates") + "...");
  host_.SetMenuCaption("MenuUSBPartition", Msg("rscreatesecondpartition"));

  workers_.Reap();
  // Reap first so a finished test no longer counts as running.
  if (workers_.Running(kPingJob) > 0) return;  // the running test answers for this activation too
  host_.SetPanelText(1, Msg("rscheckinginternetconnetcion") + "...");
  ++pings_started_;
  ConnectivityTest* test = services_.connectivity;
  BannerService* banner = services_.banner;
  EventLoop* loop = &loop_;
  std::weak_ptr<int> alive = alive_;
  // this is captured raw; only the weak pointer checked on the GUI thread guards its use.
  workers_.Start(kPingJob, [this, test, banner, loop, alive] {
    bool connected = test && test->Test(kPingLimitMs, true, true);
    // Short-circuit: without a connection the banner is not downloaded.
    bool arrived = connected && banner && banner->Download();
    loop->Post([this, connected, arrived, alive] {
      // After Stop, lock() yields null and the answer is dropped.
      if (alive.lock()) OnTestResult(connected, arrived);
    });
  });
}

void Activation::OnTestResult(bool connected, bool banner_arrived) {
  const std::string banner_ini = ProgramPath("CFG/banner.ini");
  if (connected) {
    host_.SetPanelText(1, Msg("rscheckinginternetconnetcion") + " OK");
    host_.SetPanelText(1, Msg("rscheckingupdates"));
    workers_.Reap();
    // A second update never starts while one is still registered as running.
    if (workers_.Running(kUpdateJob) == 0 && services_.update) {
      ++updates_started_;
      UpdateService* update = services_.update;
      EventLoop* loop = &loop_;
      const std::string target = ProgramPath("regole.zip");
      workers_.Start(kUpdateJob, [update, loop, target] {
        update->Fetch(target);
        loop->Sync([update, &target] { update->Import(target); });
      });
    }
    TryWriteLog("-=-=-=-=-=-");
    if (banner_arrived) services_.banner->Apply(banner_ini, offer_);
  } else {
    host_.SetPanelText(1, Msg("rsnointernet"));
  }
  if (services_.banner) services_.banner->Apply(banner_ini, offer_);
}

}  // namespace velno
