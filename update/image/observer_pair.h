#pragma once

#include "update/image/pass_observer.h"

// Two observers as one: the judge decides each pass, the watcher only sees
// it, and is told a pass the judge refused did not complete.
class ObserverPair final : public PassObserver {
public:
    ObserverPair(PassObserver& judge, PassObserver& watcher) : judge_(judge), watcher_(watcher) {}

    void begin(const Pass& pass) override
    {
        judge_.begin(pass);
        watcher_.begin(pass);
    }
    void bytes(std::span<const std::uint8_t> data) override
    {
        judge_.bytes(data);
        watcher_.bytes(data);
    }
    int end(bool complete) override
    {
        const int verdict = judge_.end(complete);
        const int seen = watcher_.end(complete && verdict == 0);
        return verdict != 0 ? verdict : seen;
    }
    bool judges() const override { return judge_.judges() || watcher_.judges(); }

private:
    PassObserver& judge_;
    PassObserver& watcher_;
};
