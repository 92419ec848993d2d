// Receivers as the window finds them: a private network (the test moves into namespace a),
// avahi-daemon in namespace b advertising services whose host names point back at addresses
// in a, where the test receivers listen; and the window's scan, repeated until it shows them.
#pragma once
#include <string>
#include <vector>

#include "discovery/avahi_lab.h"
#include "gui_lab.h"

class AdvertisedLab {
public:
    AdvertisedLab() : avahi_(net_) {}
    // The namespaces, avahi, and the calling (main) thread moved into namespace a.
    bool up(std::string* why) {
        return net_.up(lab::Options{}, why) && avahi_.start(true, why) && net_.enter(why);
    }
    // An _airplay._tcp service `name` on `host` (-> the address receivers listen on in a).
    bool advertise(const std::string& name, const std::string& host, int port, const std::string& device_id,
                   std::string* why) {
        std::vector<std::string> txt = {"deviceid=" + device_id, "features=0x4A7FDFD5,0xBC155FDE",
                                        "model=AudioAccessory5,1", "protovers=1.1", "srcvers=770.8.1"};
        return avahi_.publish_address(host, kAddress, why) && avahi_.publish(name, "_airplay._tcp", port, txt, why, host);
    }
    // Every advertised service goes away.
    void withdraw() { avahi_.withdraw_services(); }
    const std::string& dir() const { return net_.dir(); }
    // Where the test receivers listen (namespace a's end of the link).
    static constexpr const char* kAddress = lab::NetnsLab::kA4;

private:
    lab::NetnsLab net_;
    AvahiInLab avahi_;
};

// Presses "Scan HomePods" (after the first scan of the window's start) until the left combo
// reads `expected` ("<active>|entry|entry..."); what it last read.
inline std::string scan_until_listed(GuiLab& gui, const std::string& expected) {
    std::string combo;
    for (int attempt = 0; attempt < 5; ++attempt) {
        size_t from = gui.log().size();
        if (attempt > 0) {
            if (!lab::wait_until([&] { return gui.ok({"state", "Scan HomePods"}).find("sensitive=1") == 0; }, 30))
                break;
            gui.ok({"click", "Scan HomePods"});
        } else {
            from = 0;
        }
        if (!lab::wait_until([&] { return gui.log().find("FIX23 discovery complete", from) != std::string::npos; }, 60))
            break;
        combo = gui.ok({"combo", "Left receiver"});
        if (combo == expected) break;
    }
    return combo;
}
