// The printer program in the data root, its agent, its readiness, and its CUPS queue lines.

#include <chrono>

#include "app/install/Fetch.hpp"
#include "app/install/Installer.hpp"
#include "core/platform/Files.hpp"
#include "core/text/Wire.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr int readinessTries = 80;
constexpr auto readinessTimeout = std::chrono::seconds{2};
constexpr auto readinessPause = std::chrono::milliseconds{500};

const char* const descriptionLines[] = {
    R"~(*PPD-Adobe: "4.3")~",
    R"~(*FormatVersion: "4.3")~",
    R"~(*FileVersion: "1.0")~",
    R"~(*LanguageVersion: English)~",
    R"~(*LanguageEncoding: ISOLatin1)~",
    R"~(*PCFileName: "QRVNE.PPD")~",
    R"~(*Manufacturer: "Quorvane")~",
    R"~(*Product: "(Quorvane)")~",
    R"~(*ModelName: "Quorvane")~",
    R"~(*ShortNickName: "Quorvane")~",
    R"~(*NickName: "Quorvane")~",
    R"~(*PSVersion: "(3010.000) 0")~",
    R"~(*LanguageLevel: "3")~",
    R"~(*ColorDevice: True)~",
    R"~(*DefaultColorSpace: RGB)~",
    R"~(*FileSystem: False)~",
    R"~(*Throughput: "1")~",
    R"~(*LandscapeOrientation: Plus90)~",
    R"~(*TTRasterizer: Type42)~",
    R"~(*cupsVersion: 2.2)~",
    R"~(*cupsFilter2: "application/pdf application/pdf 0 -")~",
    R"~(*OpenUI *PageSize/Media Size: PickOne)~",
    R"~(*OrderDependency: 10 AnySetup *PageSize)~",
    R"~(*DefaultPageSize: Letter)~",
    R"~(*PageSize Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice")~",
    R"~(*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice")~",
    R"~(*CloseUI: *PageSize)~",
    R"~(*OpenUI *PageRegion/Media Size: PickOne)~",
    R"~(*OrderDependency: 10 AnySetup *PageRegion)~",
    R"~(*DefaultPageRegion: Letter)~",
    R"~(*PageRegion Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice")~",
    R"~(*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice")~",
    R"~(*CloseUI: *PageRegion)~",
    R"~(*DefaultImageableArea: Letter)~",
    R"~(*ImageableArea Letter/US Letter: "0 0 612 792")~",
    R"~(*ImageableArea A4/A4: "0 0 595 842")~",
    R"~(*DefaultPaperDimension: Letter)~",
    R"~(*PaperDimension Letter/US Letter: "612 792")~",
    R"~(*PaperDimension A4/A4: "595 842")~",
};

}  // namespace

std::string Installer::appSettings(const Places& places) {
    const std::string jobs =
        Json(places.printed().string()).dump(-1, ' ', false, Json::error_handler_t::replace);
    return "{\n"
           "  \"Logging\": { \"LogLevel\": { \"Default\": \"Warning\" } },\n"
           "  \"Kestrel\": { \"Endpoints\": { \"Http\": { \"Url\": \"http://127.0.0.1:8631\" } } "
           "},\n"
           "  \"Printer\": {\n"
           "    \"Name\": \"Quorvane\", \"DnsSdName\": \"Quorvane\", \"Discovery\": false, "
           "\"JobsPath\": " +
           jobs +
           ",\n"
           "    \"Location\": \"This computer\", \"Manufacturer\": \"Quorvane\", \"Model\": "
           "\"Quorvane\",\n"
           "    \"MakeAndModel\": \"Quorvane\"\n"
           "  },\n"
           "  \"AllowedHosts\": \"*\"\n"
           "}";
}

std::string_view Installer::productionSettings() {
    return R"~({ "Kestrel": { "Endpoints": { "Http": { "Url": "http://127.0.0.1:8631" } } } })~";
}

std::string Installer::printerDescription() {
    std::string text;
    for (const char* line : descriptionLines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::vector<std::string> Installer::printerLines(const fs::path& descriptionFile) const {
    const std::string lpadmin = tool(env_.paths.lpadmin);
    const std::string add = lpadmin +
                            " -p Quorvane -D 'Quorvane' -L 'This computer' -E -v "
                            "ipp://127.0.0.1:8631/ipp/print";
    const std::string description = shellQuoted(descriptionFile);
    return {
        "set -e",
        lpadmin + " -x Quorvane 2>/dev/null || true",
        add + " -m everywhere 2>/dev/null || " + add + " -P " + description,
        tool(env_.paths.cupsenable) + " Quorvane",
        tool(env_.paths.cupsaccept) + " Quorvane",
    };
}

bool Installer::printerAnswers() const {
    const std::string url =
        "http://" + env_.printerHost + ":" + std::to_string(env_.printerPort) + "/";
    return fetch::status(url, readinessTimeout) == 200;
}

void Installer::installPrinterAgent() const {
    const Places& places = env_.places;
    places.ensure();
    unload(printerLabel);

    const fs::path source = resourcesDir() / ("printer-" + std::string(processorTag));
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        throw SetupError("This build doesn't include the printer for " + std::string(processorTag) +
                         " Macs.");
    const fs::path target = places.printer();
    for (const auto& entry : fs::directory_iterator(source)) {
        const fs::path to = target / entry.path().filename();
        std::error_code ignored;
        fs::remove_all(to, ignored);
        fs::copy(entry.path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    try {
        shell(env_.paths.xattr, {"-dr", "com.apple.quarantine", target.string()});
    } catch (const std::exception&) {
        // Nothing quarantined, or no such attribute here.
    }
    files::writeAtomic(target / "appsettings.json", appSettings(places), 0644);
    files::writeAtomic(target / "appsettings.Production.json", productionSettings(), 0644);

    const fs::path program = target / "IppPrinter";
    writeAgent(printerLabel, {program.string()}, target.string(), true,
               (places.root / "printer.log").string());
    load(printerLabel);

    for (int i = 0; i < readinessTries; ++i) {
        if (printerAnswers()) return;
        env_.clock->sleep(readinessPause);
    }
    throw SetupError("The Quorvane printer didn't start (nothing answered on 127.0.0.1:8631).");
}

}  // namespace qv::app
