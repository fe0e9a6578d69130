#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/log/Places.hpp"

namespace qv {

// Takes a newer daemon program from the installed app when it is signed with our key.
class SelfUpdate {
public:
    struct Paths {
        std::filesystem::path dir;      // holds update-key
        std::filesystem::path program;  // the running program's file
        std::filesystem::path app;      // the app bundle's Contents folder
    };
    // Called with the app's version after the program was replaced (notes it for telemetry).
    using NoteVersion = std::function<void(const std::string& version)>;

    SelfUpdate(Paths paths, const Places& places, NoteVersion noteVersion)
        : paths_(std::move(paths)), places_(places), noteVersion_(std::move(noteVersion)) {}

    // True when the program file was replaced: the caller flushes telemetry and exits with 0
    // so that launchd starts the new program. Never throws.
    bool refreshFromApp();

    std::filesystem::path stagedFile() const;

    // Largest program file read; anything bigger is no program of ours.
    static constexpr std::size_t maxProgramBytes = 128u << 20;

private:
    using Digest = std::array<unsigned char, 32>;
    struct Scan {
        bool same;      // the candidate's bytes equal the running program's
        Digest digest;  // of the candidate
    };
    static Digest digest(const std::string& bytes);
    // Reads both programs in pieces; nothing when either cannot be read.
    std::optional<Scan> scan(const std::filesystem::path& candidate) const;
    // Writes exactly `bytes` (the ones that were verified) to the staged file and puts it in
    // the program's place; throws std::system_error.
    void install(const std::string& bytes);

    Paths paths_;
    const Places& places_;
    NoteVersion noteVersion_;
    // The last candidate refused, by digest: a refused program is not tried twice.
    std::optional<Digest> refused_;
};

}  // namespace qv
