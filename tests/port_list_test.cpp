// The machine's serial lines from sysfs, on a small tree laid out as the kernel lays it out:
// the lines that are left out (virtual consoles, the console, a legacy port with no UART), the
// driver past the serial core's own port devices, a USB adapter's attributes up its device
// chain, the stable name, and the JSON of it.
#include "tools/port_list.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

class SysTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/idcard-ports.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override {
        const std::string rm = "rm -rf '" + root_ + "'";
        (void)!system(rm.c_str());
    }
    void folder(const std::string &path) {
        const std::string mk = "mkdir -p '" + root_ + "/" + path + "'";
        ASSERT_EQ(system(mk.c_str()), 0);
    }
    void file(const std::string &path, const std::string &text) {
        folder(path.substr(0, path.rfind('/')));
        std::ofstream(root_ + "/" + path) << text << "\n";
    }
    void link(const std::string &path, const std::string &target) {
        folder(path.substr(0, path.rfind('/')));
        ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + path).c_str()), 0) << path;
    }
    // A driver folder and a device bound to it; `bus` the device's subsystem.
    void device(const std::string &dev, const std::string &bus, const std::string &driver) {
        folder("sys/bus/" + bus + "/drivers/" + driver);
        folder("sys/" + dev);
        link("sys/" + dev + "/driver", root_ + "/sys/bus/" + bus + "/drivers/" + driver);
        link("sys/" + dev + "/subsystem", root_ + "/sys/bus/" + bus);
    }
    // A line of /sys/class/tty with its device (none: a virtual console) and serial-core type.
    void line(const std::string &name, const std::string &dev, const char *type) {
        folder("sys/class/tty/" + name);
        if (!dev.empty()) link("sys/class/tty/" + name + "/device", root_ + "/sys/" + dev);
        if (type != nullptr) file("sys/class/tty/" + name + "/type", type);
        file("dev/" + name, "");
    }

    std::string root_;
};

TEST_F(SysTree, ListsTheLinesWithTheirDriversAdaptersAndNames) {
    line("console", "", nullptr);
    line("tty0", "", nullptr);
    line("tty1", "", nullptr);
    line("ptmx", "", nullptr);
    // A PC's first UART, bound to the 8250 driver's PNP front.
    device("devices/pnp0/00:04", "pnp", "serial");
    line("ttyS0", "devices/pnp0/00:04", "4");
    // A legacy port the 8250 driver set up with no UART behind it.
    device("devices/platform/serial8250", "platform", "serial8250");
    line("ttyS1", "devices/platform/serial8250", "0");
    // A newer kernel: the serial core's controller and port devices between UART and driver.
    device("devices/pnp0/00:05", "pnp", "serial");
    device("devices/pnp0/00:05/00:05:0", "serial-base", "ctrl");
    device("devices/pnp0/00:05/00:05:0/00:05:0.0", "serial-base", "port");
    line("ttyS2", "devices/pnp0/00:05/00:05:0/00:05:0.0", "4");
    device("devices/platform/9000000.pl011", "amba", "uart-pl011");
    line("ttyAMA0", "devices/platform/9000000.pl011", "32");
    // A USB adapter: the device, its interface, the usb-serial port bound to ftdi_sio.
    const std::string usb = "devices/pci0000:00/0000:00:04.0/usb1/1-1";
    folder("sys/" + usb);
    file("sys/" + usb + "/idVendor", "0403");
    file("sys/" + usb + "/idProduct", "6001");
    file("sys/" + usb + "/serial", "A10K5Z9Q");
    file("sys/" + usb + "/manufacturer", "FTDI");
    file("sys/" + usb + "/product", "FT232R \"USB\" UART\\");
    device(usb + "/1-1:1.0", "usb", "ftdi_sio");
    file("sys/" + usb + "/1-1:1.0/bInterfaceNumber", "00");
    device(usb + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    line("ttyUSB0", usb + "/1-1:1.0/ttyUSB0", nullptr);
    link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5Z9Q-if00-port0", "../../ttyUSB0");

    const auto ports = tool::list_ports(root_ + "/sys", root_ + "/dev");
    const std::string dev = root_ + "/dev";
    // A serial-core line's block; the by-id and holder lines of every block close it.
    auto uart = [&](const std::string &name, const std::string &driver, const std::string &type) {
        return "port     " + dev + "/" + name + "\ndriver   " + driver + "\nuart     " + type +
               "\nby-id    none\nholders  nobody holds it open\n\n";
    };
    EXPECT_EQ(tool::ports_text(ports),
              uart("ttyAMA0", "uart-pl011", "AMBA PL010/PL011") +
                  uart("ttyS0", "serial", "16550A, 8250 family") +
                  uart("ttyS2", "serial", "16550A, 8250 family") + "port     " + dev +
                  "/ttyUSB0\n"
                  "driver   ftdi_sio\n"
                  "usb      0403:6001, FT232R \"USB\" UART\\ (FTDI), serial number A10K5Z9Q, "
                  "interface 00\n"
                  "by-id    " +
                  dev +
                  "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5Z9Q-if00-port0\n"
                  "holders  nobody holds it open\n");
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(
        tool::ports_json({ports[3]}),
        "[\n  {\"path\": \"" + dev +
            "/ttyUSB0\", \"name\": \"ttyUSB0\", \"driver\": "
            "\"ftdi_sio\", \"uart\": null, \"usb\": {\"vendor_id\": \"0403\", \"product_id\": "
            "\"6001\", \"serial_number\": \"A10K5Z9Q\", \"manufacturer\": \"FTDI\", "
            "\"product\": \"FT232R \\\"USB\\\" UART\\\\\", \"interface\": \"00\"}, \"by_id\": \"" +
            dev +
            "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5Z9Q-if00-port0\", "
            "\"holders\": [], \"holders_more\": 0, \"held_by_this_process\": false, "
            "\"holders_unseen\": false}\n]\n");
}

// A sysfs text is whatever bytes the device reported: JSON for a program stays valid whatever
// they are. UTF-8 goes through as it is; each byte that is no part of a UTF-8 sequence becomes
// the replacement character.
TEST(JsonString, AnyBytesGiveValidJson) {
    const struct {
        const char *bytes;
        const char *json;
    } cases[] = {
        {"FT232R", "\"FT232R\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xb3",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xb3\""},
        {"\xff", "\"\\ufffd\""},
        {"A\x80"
         "B",
         "\"A\\ufffdB\""},                       // a stray continuation byte
        {"Gr\xfc\xdf", "\"Gr\\ufffd\\ufffd\""},  // Latin-1
        {"\xc3", "\"\\ufffd\""},                 // cut short at the end
        {"\xe2\x82"
         "A",
         "\"\\ufffd\\ufffdA\""},                                   // cut short before a letter
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // an overlong '/'
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // another
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xf5\x80", "\"\\ufffd\\ufffd\""},
        {"\x01\x1f\x7f\"\\", "\"\\u0001\\u001f\\u007f\\\"\\\\\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tool::json_string(c.bytes), c.json) << c.bytes;
    }
}

TEST_F(SysTree, AProductTextThatIsNoUtf8IsValidJson) {
    const std::string usb = "devices/pci0000:00/0000:00:04.0/usb1/1-2";
    folder("sys/" + usb);
    file("sys/" + usb + "/idVendor", "1a86");
    file("sys/" + usb + "/idProduct", "7523");
    file("sys/" + usb + "/product", "USB\xff-Serial \xe4\xb8\xb2\xe5\x8f\xa3");
    device(usb + "/1-2:1.0", "usb", "ch341");
    device(usb + "/1-2:1.0/ttyUSB1", "usb-serial", "ch341-uart");
    line("ttyUSB1", usb + "/1-2:1.0/ttyUSB1", nullptr);
    const std::string json = tool::ports_json(tool::list_ports(root_ + "/sys", root_ + "/dev"));
    EXPECT_NE(json.find("\"product\": \"USB\\ufffd-Serial \xe4\xb8\xb2\xe5\x8f\xa3\""),
              std::string::npos)
        << json;
}

TEST_F(SysTree, NoLinesIsSaidAndAnEmptyArray) {
    line("tty0", "", nullptr);
    int unreadable = -1;
    const auto ports = tool::list_ports(root_ + "/sys", root_ + "/dev", &unreadable);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(tool::ports_text(ports), "no serial lines found\n");
    EXPECT_EQ(tool::ports_json(ports), "[]\n");
}

// A class folder that could not be read is no machine without lines: why is told, for the
// command to say it failed (a shell user that SELinux keeps out of sysfs, a /sys not mounted).
TEST_F(SysTree, AFolderThatCannotBeReadIsNoEmptyList) {
    device("devices/pnp0/00:04", "pnp", "serial");
    line("ttyS0", "devices/pnp0/00:04", "4");
    const struct {
        const char *name;
        std::string sys;
        mode_t mode;  // of the class folder
        int unreadable;
    } cases[] = {
        {"read", root_ + "/sys", 0755, 0},
        {"no such folder", root_ + "/nothing", 0755, ENOENT},
        {"no permission", root_ + "/sys", 0, EACCES},
    };
    for (const auto &c : cases) {
        if (c.mode == 0 && geteuid() == 0) {
            // root reads any folder: the test's own process is given another user first
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                chmod(root_.c_str(), 0755);
                chmod((root_ + "/sys/class/tty").c_str(), 0);
                int got = -1;
                const bool lower = setgid(65534) == 0 && setuid(65534) == 0;
                const bool none = tool::list_ports(c.sys, root_ + "/dev", &got).empty();
                _exit(lower && none && got == c.unreadable ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            chmod((root_ + "/sys/class/tty").c_str(), 0755);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
            continue;
        }
        chmod((root_ + "/sys/class/tty").c_str(), c.mode);
        int got = -1;
        const auto ports = tool::list_ports(c.sys, root_ + "/dev", &got);
        chmod((root_ + "/sys/class/tty").c_str(), 0755);
        EXPECT_EQ(got, c.unreadable) << c.name;
        EXPECT_EQ(ports.size(), c.unreadable == 0 ? 1u : 0u) << c.name;
    }
}

}  // namespace
