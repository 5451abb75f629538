// The machine behind a report: name, serial number, model name and icon from
// fixture records, the icon made once and asked for again after a failure,
// and the window controller that the client registers by name.
#include <RGSupport/IconService.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportToolSeam.h>

#include "IsolatedTest.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rgtest::arr;
using rgtest::dict;
using rgtest::str;

// No report tool: a report that is not in the cache is absent.
class IdentityTest : public ::testing::Test {
protected:
    // setReportToolRun hands back the function it replaces, so one call both installs the stub and
    // fills previous_. The stub answers every report type with a null value, which leaves the
    // reports a test passes to _setReport as the only ones with content.
    IdentityTest() : previous_(rg::setReportToolRun([](std::string_view) { return rg::PlistValue(); })) {}
    // Puts the replaced function back, so the stub does not outlast the test that installed it.
    ~IdentityTest() override { rg::setReportToolRun(std::move(previous_)); }

    // Both items of a two-item report get the same _name, so only the model name and the serial
    // number can show which item an answer came from.
    static rg::PlistValue hardwareItem(const char* name, std::string serial) {
        return dict({{"_name", str("hardware_overview")},
                     {"machine_name", str(name)},
                     {"serial_number", str(serial)}});
    }

private:
    rg::ReportToolRun previous_;
};

// The icon service of the library's table and the fixture theme (or no
// theme at all), counting what it is asked.
class CountingIconService : public rg::IconService {
public:
    // Without a theme the folder list is empty but the table is still loaded, so a model code
    // still gets its type and only the search for an icon file fails.
    explicit CountingIconService(bool withTheme)
        : rg::IconService(table(),
                          withTheme
                              ? std::vector<std::string>{std::string(RG_SOURCE_DIR) + "/tests/fixtures/icons/first"}
                              : std::vector<std::string>{},
                          "Fixture") {}

    // Notes the code before passing it on, so codes holds the questions in the order they were
    // asked. A missing code is kept as "(null)", which sets it apart from an empty string.
    std::optional<std::string> typeIdentifierForModelCode(std::optional<std::string_view> code) const override {
        codes.emplace_back(code.value_or("(null)"));
        return rg::IconService::typeIdentifierForModelCode(code);
    }
    // Counts before the lookup, so a request that finds no icon is counted too.
    std::shared_ptr<rg::Image> iconForTypeIdentifier(std::string_view type, int size) const override {
        ++iconRequests;
        return rg::IconService::iconForTypeIdentifier(type, size);
    }

    // Mutable because the overrides that write to these two members are const in the base class.
    mutable std::vector<std::string> codes;
    mutable int iconRequests = 0;

private:
    // Static because it runs as an argument of the base class constructor, before this object's
    // own members exist. It makes a document only to reach the bundle that holds the table. If the
    // document, bundle or file is missing, the result is a null value.
    static rg::PlistValue table() {
        auto document = rg::RGDocument::create();
        std::optional<std::string> path = document && document->frameworkBundle()
                                              ? document->frameworkBundle()->pathForResource("DeviceTypes", "plist")
                                              : std::nullopt;
        return path ? rg::readPlistFile(*path, rg::kPlistFormXml).value : rg::PlistValue();
    }
};

TEST_F(IdentityTest, TheLastItemsOfTheHardwareAndSoftwareReportsNameTheMachine) {
    auto document = rgtest::newDocument();
    ASSERT_TRUE(document);
    // Nothing gathered: empty and null answers.
    EXPECT_EQ(document->computerName(), "");
    // A missing serial number is nullopt, while the two missing names are empty strings; callers
    // can tell the cases apart only for the serial.
    EXPECT_EQ(document->serialNumber(), std::nullopt);
    EXPECT_EQ(document->modelName(), "");
    EXPECT_FALSE(document->modelIcon());

    // Each report has two items with different values, so an answer taken from the first one
    // ("ThinkPad W510", "first") would fail the checks below.
    document->_setReport(
        dict({{"_items", arr({hardwareItem("ThinkPad W510", "R9-0AB12"), hardwareItem("PowerEdge R630", "0012345")})}}),
        "RGHardwareDataType");
    document->_setReport(dict({{"_items", arr({dict({{"local_host_name", str("first")}}),
                                               dict({{"local_host_name", str("build-07")}})})}}),
                         "RGSoftwareDataType");
    EXPECT_EQ(document->computerName(), "build-07");
    EXPECT_EQ(document->modelName(), "PowerEdge R630");
    // A digit serial is stored marked against re-localising; a client gets the
    // digits.
    EXPECT_EQ(document->serialNumber(), "0012345");

    // Reports without items, or items without the properties.
    auto bare = rgtest::newDocument();
    // An empty item list and an item without the wanted keys must give the same answers as no
    // report at all.
    bare->_setReport(dict({{"_items", arr({})}}), "RGSoftwareDataType");
    bare->_setReport(dict({{"_items", arr({dict({{"_name", str("hardware_overview")}})})}}), "RGHardwareDataType");
    EXPECT_EQ(bare->computerName(), "");
    EXPECT_EQ(bare->serialNumber(), std::nullopt);
    EXPECT_EQ(bare->modelName(), "");
    EXPECT_FALSE(bare->modelIcon());
}

TEST_F(IdentityTest, ModelIconIsMadeOnceAndAskedForAgainAfterAFailure) {
    auto document = rgtest::newDocument();
    ASSERT_TRUE(document);
    document->_setReport(
        dict({{"_items", arr({hardwareItem("Virtual Machine", "1"), hardwareItem("ThinkPad T480s", "PF1ABCDE")})}}),
        "RGHardwareDataType");

    // No theme file: no icon, nothing kept, and the next call asks again.
    auto failing = std::make_shared<CountingIconService>(false);
    document->setIconService(failing);
    EXPECT_FALSE(document->modelIcon());
    EXPECT_FALSE(document->modelIcon());
    // Two calls give two requests, and the model code is looked up again each time as well: the
    // failure leaves neither an icon nor a type behind.
    EXPECT_EQ(failing->iconRequests, 2);
    EXPECT_EQ(failing->codes, (std::vector<std::string>{"ThinkPad T480s", "ThinkPad T480s"}));

    auto working = std::make_shared<CountingIconService>(true);
    // The same document gets the new service, so the icon below also shows that the earlier
    // failures do not block a later success.
    document->setIconService(working);
    const std::shared_ptr<rg::Image> icon = document->modelIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->typeIdentifier(), "computer-laptop");
    EXPECT_EQ(icon->format(), rg::Image::Format::Svg);
    // This second call has to come before the counts are checked: it returns the same object, and
    // both counts stay at one because neither the type nor the file is looked up again.
    EXPECT_EQ(document->modelIcon(), icon);
    EXPECT_EQ(working->iconRequests, 1);
    EXPECT_EQ(working->codes.size(), 1u);
}

TEST_F(IdentityTest, ModelCodesThatSayNothingFallBackOnTheHypervisorAndTheChassis) {
    // The codes are asked in the order name, hypervisor, chassis, and the asking stops at the
    // first one that gives more than plain "computer". In the first case "X570D4U" gives nothing
    // more, "KVM" gives "computer-vm", and the chassis "Desktop" is never asked. A key the item
    // lacks is passed over, so no "(null)" appears in the lists.
    const struct {
        rg::PlistValue item;
        const char* type;
        std::vector<std::string> asked;
    } cases[] = {
        {dict({{"machine_name", str("X570D4U")}, {"hypervisor", str("KVM")}, {"chassis_type", str("Desktop")}}),
         "computer-vm",
         {"X570D4U", "KVM"}},
        {dict({{"machine_name", str("X570D4U")}, {"chassis_type", str("Rack Mount Chassis")}}),
         "computer-server",
         {"X570D4U", "Rack Mount Chassis"}},
        {dict({{"machine_name", str("X570D4U")}, {"chassis_type", str("Other")}}), "computer", {"X570D4U", "Other"}},
        // A name that says enough is not second-guessed by the chassis.
        {dict({{"machine_name", str("ThinkPad W510")}, {"chassis_type", str("Desktop")}}),
         "computer-laptop",
         {"ThinkPad W510"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto document = rgtest::newDocument();
        ASSERT_TRUE(document);
        document->_setReport(dict({{"_items", arr({c.item})}}), "RGHardwareDataType");
        // A new service for each case, so codes starts empty and can be compared as a whole.
        auto service = std::make_shared<CountingIconService>(true);
        document->setIconService(service);
        const std::shared_ptr<rg::Image> icon = document->modelIcon();
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->typeIdentifier(), c.type);
        EXPECT_EQ(service->codes, c.asked);
    }
}

// What the client's window controller saw when it was made.
std::string gNameSeenByController;
// The registered factory takes no arguments, so the controller finds its document through this
// global. Being weak, it does not prolong the document's life.
std::weak_ptr<rg::RGDocument> gDocumentBeingShown;

class ClientWindowController : public rg::WindowController {
public:
    // Reads the name during construction, so the test sees what was set before the factory ran,
    // not what the document holds afterwards.
    ClientWindowController() {
        if (auto document = gDocumentBeingShown.lock()) gNameSeenByController = document->displayName();
    }
};

// Derives from rg::Object, so it can be registered and made, but it is not an
// rg::WindowController.
class NotAWindowController : public rg::Object {};

TEST_F(IdentityTest, WithoutARegisteredControllerTheDocumentOnlyTakesItsName) {
    auto document = rgtest::newDocument();
    ASSERT_TRUE(document);
    document->_setReport(dict({{"_items", arr({hardwareItem("PowerEdge R630", "7")})}}), "RGHardwareDataType");
    document->makeWindowControllers();
    // The display name comes from the model name in the hardware report, even though no controller
    // is made.
    EXPECT_EQ(document->displayName(), "PowerEdge R630");
    EXPECT_TRUE(document->windowControllers().empty());
}

TEST_F(IdentityTest, TheRegisteredControllerIsMadeAfterTheNameIsSet) {
    if (!rgtest::runIsolated({})) return;  // the class stays registered for the life of the process
    ASSERT_TRUE(rg::ClassRegistry::registerClass(
        "RGWindowController", []() -> rg::Object* { return new ClientWindowController(); }, rg::ClassKind::Plain));
    auto document = rgtest::newDocument();
    ASSERT_TRUE(document);
    document->_setReport(dict({{"_items", arr({hardwareItem("ThinkPad W510", "7")})}}), "RGHardwareDataType");
    // Must be set before makeWindowControllers, because the controller's constructor reads it
    // during that call.
    gDocumentBeingShown = document;
    document->makeWindowControllers();
    EXPECT_EQ(gNameSeenByController, "ThinkPad W510");
    ASSERT_EQ(document->windowControllers().size(), 1u);
    EXPECT_NE(dynamic_cast<ClientWindowController*>(document->windowControllers().front().get()), nullptr);
}

TEST_F(IdentityTest, AClassOfTheNameThatIsNoWindowControllerIsLoggedAndLeftOut) {
    // Registers another class under the name the previous test uses, so the two must not share a
    // process.
    if (!rgtest::runIsolated({})) return;
    ASSERT_TRUE(rg::ClassRegistry::registerClass(
        "RGWindowController", []() -> rg::Object* { return new NotAWindowController(); }, rg::ClassKind::Plain));
    auto document = rgtest::newDocument();
    ASSERT_TRUE(document);
    // Created right before the call under test, since the log is compared as a whole and must hold
    // exactly one line.
    rgtest::LogCatcher log;
    document->makeWindowControllers();
    EXPECT_TRUE(document->windowControllers().empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"The class RGWindowController is not a window controller"});
}

}  // namespace
