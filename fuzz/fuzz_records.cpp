// The service's reply records: each decodes or fails with DecodeError, nothing else.

#include "core/parent/Parent.hpp"
#include "core/service/Api.hpp"
#include "core/text/Text.hpp"
#include "fuzz/Fuzz.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text(data, size);
    fuzz::reads<DecodeError>([&] { PairStart::decode(body); });
    fuzz::reads<DecodeError>([&] { PairPoll::decode(body); });
    fuzz::reads<DecodeError>([&] { DeviceConfig::decode(body); });
    fuzz::reads<DecodeError>([&] { Ok::decode(body); });
    fuzz::reads<DecodeError>([&] { StudentLink::decode(body); });
    fuzz::reads<DecodeError>([&] { Printed::decode(body); });
    fuzz::reads<DecodeError>([&] { PrintStatus::decode(body); });
    fuzz::reads<DecodeError>([&] { KnownPlugs::decode(body); });
    fuzz::reads<DecodeError>([&] { PlugAdded::decode(body); });
    fuzz::reads<DecodeError>([&] { ParentAsk::decode(body); });
    fuzz::reads<DecodeError>([&] { Api::Answer::decode(body); });
    fuzz::reads<DecodeError>([&] {
        const auto approval = ParentApproval::decode(body);
        const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
        if (auto session = ParentSession::from(approval, now); session && !approval.until)
            QV_FUZZ_CHECK(session->until > now);
    });
    fuzz::reads<DecodeError>([&] {
        const auto report = LockReport::decode(body);
        QV_FUZZ_CHECK(LockReport::decode(report.encoded()) == report);
    });

    // The service's message and the error text built from a whole reply are always UTF-8.
    if (auto message = Api::message(body)) QV_FUZZ_CHECK(text::validUtf8(*message));
    const auto error = ApiError::status(500, body);
    QV_FUZZ_CHECK(text::validUtf8(error.text()));
    QV_FUZZ_CHECK(text::validUtf8(error.errorDescription()));
    return 0;
}
