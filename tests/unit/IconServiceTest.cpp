// The icon service: the device-type table of the library's package on the
// model codes of real machines (the SMBIOS corpora, read by the Hardware
// reporter) and on well-known names, and the icon file lookup in a fixture
// theme and in the Adwaita theme installed on this machine.
#include <RGSupport/IconService.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include "Corpora.h"
#include "RenderTestSupport.h"
#include "ReporterRun.h"
#include "SmbiosDumps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using rg::IconService;
using rg::Image;

rg::PlistValue deviceTypeTable() {
    auto document = rgtest::newDocument();
    if (!document || !document->frameworkBundle()) return {};
    std::optional<std::string> path = document->frameworkBundle()->pathForResource("DeviceTypes", "plist");
    EXPECT_TRUE(path) << "DeviceTypes.plist is missing from the library's package";
    return path ? rg::readPlistFile(*path, rg::kPlistFormXml).value : rg::PlistValue();
}

std::string fixtureIcons(const char* folder) { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/icons/" + folder; }

IconService fixtureService(std::vector<std::string> folders = {fixtureIcons("first"), fixtureIcons("second")}) {
    return IconService(deviceTypeTable(), std::move(folders), "Fixture");
}

std::string text(const rg::PlistValue& item, const char* key) {
    const rg::PlistValue value = item.get(key);
    return value.isString() ? std::string(value.stringValue()) : std::string();
}

TEST(IconService, TableOnTheModelsOfTheCorpora) {
    RG_REQUIRE_CORPUS("smbios/u-root-smbios", "smbios/go-smbios-wrapped");
    // The type of the model's name alone, and the type the document settles
    // on with the hypervisor and the chassis type of the same report.
    struct Expected {
        const char* byName;
        const char* byReport;
    };
    const std::map<std::string, Expected> expected = {
        {"ASRock-Single-Ryzen", {"computer", "computer"}},  // a server board, but nothing says so
        {"Asus-UX307LA", {"computer", "computer-laptop"}},
        {"Beelink-EQ12", {"computer", "computer-desktop"}},
        {"Dell-PowerEdge-R630-Dual-Xeon", {"computer-server", "computer-server"}},
        {"GigaByte-X399", {"computer", "computer-desktop"}},
        {"Gigabyte-GA-MA74GMT-S2", {"computer", "computer-desktop"}},
        {"HyperV", {"computer-vm", "computer-vm"}},
        {"Lenovo-ThinkPad-T480", {"computer-laptop", "computer-laptop"}},
        {"Lenovo-ThinkPad-W510", {"computer-laptop", "computer-laptop"}},
        {"MSI-MS-7816", {"computer", "computer-desktop"}},
        {"SuperMicro-Dual-Xeon", {"computer", "computer"}},  // chassis "Other"
        {"SuperMicro-Quad-Opteron", {"computer", "computer-server"}},
        {"SuperMicro-X9DBL", {"computer", "computer-server"}},
        {"Synology-RS3614xsp", {"computer", "computer-server"}},
        {"VMWare", {"computer-vm", "computer-vm"}},
    };
    const std::vector<fs::path> dumps = rgtest::corpusDumps();
    ASSERT_EQ(dumps.size(), expected.size());
    const IconService service = fixtureService();
    for (const fs::path& dump : dumps) {
        const std::string machine = dump.stem().string();
        SCOPED_TRACE(machine);
        const auto found = expected.find(machine);
        ASSERT_NE(found, expected.end());
        rgtest::TempDir root;
        rgtest::placeDump(dump, root.path());
        const rgtest::CapturedRun run =
            rgtest::runReportTool({"-xml", "RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
        ASSERT_EQ(run.status, 0) << run.err;
        const rg::PlistValue item = rgtest::firstReportItem(run.out);
        const std::string name = text(item, "machine_name");
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(service.typeIdentifierForModelCode(name), found->second.byName) << name;

        // The same record in a document, its icon from the fixture theme.
        auto document = rgtest::newDocument();
        ASSERT_TRUE(document);
        rg::PlistValue record = rgtest::dict({{"_items", rgtest::arr({item})}});
        ASSERT_TRUE(document->_setReport(record, "RGHardwareDataType"));
        document->setIconService(std::make_shared<IconService>(fixtureService()));
        const std::shared_ptr<Image> icon = document->modelIcon();
        ASSERT_TRUE(icon) << name;
        EXPECT_EQ(icon->typeIdentifier(), found->second.byReport)
            << name << " / " << text(item, "hypervisor") << " / " << text(item, "chassis_type");
    }
}

TEST(IconService, TableMatchesPatternsAnywhereIgnoringCase) {
    const IconService service = fixtureService();
    const std::pair<const char*, const char*> cases[] = {
        {"Standard PC (Q35 + ICH9, 2009)", "computer-vm"},
        {"KVM", "computer-vm"},
        {"HVM domU", "computer-vm"},
        {"VirtualBox", "computer-vm"},
        {"MacBookPro18,3", "computer-laptop"},
        {"THINKPAD X1 CARBON", "computer-laptop"},
        {"HP EliteBook 840 G5", "computer-laptop"},
        {"ProLiant DL380 Gen10", "computer-server"},
        {"Main Server Chassis", "computer-server"},
        {"Rack Mount Chassis", "computer-server"},
        {"OptiPlex 7050", "computer-desktop"},
        {"Mini Tower", "computer-desktop"},
        {"Notebook", "computer-laptop"},
        {"Raspberry Pi 4 Model B Rev 1.4", "computer"},
    };
    for (const auto& [code, type] : cases) EXPECT_EQ(service.typeIdentifierForModelCode(code), type) << code;
    EXPECT_EQ(service.typeIdentifierForModelCode(std::nullopt), std::nullopt);
    EXPECT_EQ(service.typeIdentifierForModelCode(""), std::nullopt);
    // Without a table nothing has a type, and nothing breaks.
    const IconService empty(rg::PlistValue(), {fixtureIcons("first")});
    EXPECT_EQ(empty.typeIdentifierForModelCode("ThinkPad"), std::nullopt);
    EXPECT_EQ(empty.iconNamesForTypeIdentifier("computer"), std::vector<std::string>{"computer"});
}

TEST(IconService, IconFilesOfAFixtureTheme) {
    const IconService service = fixtureService();
    struct Case {
        const char* type;
        int size;
        const char* file;  // under tests/fixtures/icons; empty: no icon
        Image::Format format;
        int pixels;
    };
    const Case cases[] = {
        // A scalable folder holds the size asked for.
        {"computer-laptop", 128, "first/Fixture/scalable/devices/computer-laptop.svg", Image::Format::Svg, 128},
        // No folder of the size: a larger icon before a smaller one, else the
        // largest.
        {"computer", 128, "first/Fixture/256x256/devices/computer.png", Image::Format::Png, 256},
        {"computer", 20, "first/Fixture/48x48/devices/computer.png", Image::Format::Png, 48},
        {"computer", 1000, "first/Fixture/256x256/devices/computer.png", Image::Format::Png, 256},
        {"computer", 16, "first/Fixture/16x16/devices/computer.png", Image::Format::Png, 16},
        // The specific name in hicolor wins over the generic one of the theme.
        {"computer-server", 128, "second/hicolor/32x32/devices/computer-server.png", Image::Format::Png, 32},
        // Icons of another scale are left out; a file that is not a PNG is
        // skipped.
        {"computer-desktop", 48, "first/Fixture/48x48/devices/computer.png", Image::Format::Png, 48},
        {"computer-vm", 48, "first/Fixture/48x48/devices/computer.png", Image::Format::Png, 48},
        // An icon name that no theme file has fails the lookup.
        {"phone", 48, "", Image::Format::Png, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " at " + std::to_string(c.size));
        const std::shared_ptr<Image> icon = service.iconForTypeIdentifier(c.type, c.size);
        if (!*c.file) {
            EXPECT_FALSE(icon);
            continue;
        }
        ASSERT_TRUE(icon);
        const std::string path = std::string(RG_SOURCE_DIR) + "/tests/fixtures/icons/" + c.file;
        EXPECT_EQ(icon->path(), path);
        EXPECT_EQ(icon->typeIdentifier(), c.type);
        EXPECT_EQ(icon->format(), c.format);
        EXPECT_EQ(icon->width(), c.pixels);
        EXPECT_EQ(icon->height(), c.pixels);
        EXPECT_EQ(icon->isScalable(), c.format == Image::Format::Svg);
        EXPECT_EQ(icon->data(), rgtest::readWholeFile(path));
    }

    // The inherited theme, found in the second folder.
    const std::shared_ptr<Image> server =
        fixtureService({fixtureIcons("second"), fixtureIcons("first")}).iconForTypeIdentifier("computer-server", 48);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->iconName(), "computer-server");

    // Without the theme's files nothing is found.
    rgtest::TempDir nothing;
    EXPECT_FALSE(fixtureService({nothing.path()}).iconForTypeIdentifier("computer"));
    EXPECT_FALSE(fixtureService({}).iconForTypeIdentifier("computer"));
}

TEST(IconService, EveryTypeHasAnIconOfTheInstalledTheme) {
    const IconService service(deviceTypeTable(), IconService::defaultIconFolders());
    if (!service.iconForTypeIdentifier("computer")) {
        if (rgtest::underCI())
            FAIL() << "the Adwaita icon theme is not installed "
                      "(scripts/install-deps.sh)";
        GTEST_SKIP() << "the Adwaita icon theme is not installed";
    }
    for (const char* type : {"computer", "computer-laptop", "computer-desktop", "computer-server", "computer-vm"}) {
        SCOPED_TRACE(type);
        const std::shared_ptr<Image> icon = service.iconForTypeIdentifier(type);
        ASSERT_TRUE(icon);
        EXPECT_TRUE(fs::is_regular_file(icon->path()));
        EXPECT_NE(icon->path().find("/icons/"), std::string::npos) << icon->path();
        EXPECT_EQ(icon->mediaType(), icon->format() == Image::Format::Png ? "image/png" : "image/svg+xml");
        // The size asked for, or a larger one to scale down.
        EXPECT_GE(icon->width(), IconService::kDefaultIconSize);
        EXPECT_EQ(icon->data().size(), fs::file_size(icon->path()));
    }
    // Adwaita draws servers apart from other computers.
    EXPECT_EQ(service.iconForTypeIdentifier("computer-server")->iconName(), "network-server");

    // A document asks the library's own service, with the same table and theme.
    auto document = rgtest::newDocument();
    ASSERT_TRUE(document);
    const rg::PlistValue item = rgtest::dict({{"machine_name", rgtest::str("PowerEdge R630")}});
    document->_setReport(rgtest::dict({{"_items", rgtest::arr({item})}}), "RGHardwareDataType");
    const std::shared_ptr<Image> icon = document->modelIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->typeIdentifier(), "computer-server");
    EXPECT_EQ(icon->path(), service.iconForTypeIdentifier("computer-server")->path());
}

}  // namespace
