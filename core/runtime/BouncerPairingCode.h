#pragma once
// The pairing invitation drawn as a QR code on the terminal, by the external `qrencode`.
//
// A long invitation is cut into checksummed frames drawn at one QR version, so the picture
// keeps its size while the frames take turns on the alternate screen until the invitation
// expires or the user presses Ctrl+C. Everything here is optional: any failure leaves the
// printed invitation as it is, and the terminal and signal dispositions are always put back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/APIError.h"

namespace velkin::runtime {

struct BouncerPairingFrames {
    // One frame for at most 340 bytes; otherwise ceil(n / 240) frames of the form
    // prefix "f/1/" digest "/" index "/" count "/" total "/" chunk. 502 "The bouncer
    // returned an invalid pairing code." for anything else than 1 to 16,384 bytes of the
    // allowed characters after a known prefix.
    static Result<std::vector<std::string>> make(std::string_view invitation);
};

struct BouncerPairingCode {
    // Draws until expiry or Ctrl+C; returns at once when the tool is missing, the expiry has
    // passed or anything fails. Never throws, never fails `pair`.
    static void show(const std::string& invitation, const std::string& expiresAt);

    // The drawings of the frames, all at the QR version of the largest one.
    static Result<std::vector<std::string>> render(const std::vector<std::string>& frames,
                                                   const std::filesystem::path& executable);
    // The QR version (1 to 40) of a drawing with a 4-module quiet zone; 500 otherwise.
    static Result<int> version(std::string_view drawing);
};

}  // namespace velkin::runtime
