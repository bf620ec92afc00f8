#include "tools/port_list.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <linux/serial_core.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tools/board_build.h"

namespace tool {

namespace {

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first line of a sysfs attribute, or "" when there is none.
std::string attribute(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path) {
    char target[PATH_MAX];
    // readlink adds no terminating zero and cuts a long target short, so the string is built from
    // the returned length. A result of 0 or -1 gives "".
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

// A path with its symbolic links resolved, or "" when it does not lead anywhere.
std::string resolved(const std::string &path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// The serial core's port type in words.
std::string uart_name(int type) {
    switch (type) {
        case PORT_8250:
            return "8250, 8250 family";
        case PORT_16450:
            return "16450, 8250 family";
        case PORT_16550:
            return "16550, 8250 family";
        case PORT_16550A:
            return "16550A, 8250 family";
        case PORT_NS16550A:
            return "NS16550A, 8250 family";
        case PORT_AMBA:
            return "AMBA PL010/PL011";
        default:
            break;
    }
    // Types in this range without a case above keep their number: 5 gives "type 5, 8250 family".
    // Numbers outside it get the bare "type N".
    if (type > PORT_UNKNOWN && type <= PORT_16550A_FSL64) {
        return "type " + std::to_string(type) + ", 8250 family";
    }
    return "type " + std::to_string(type);
}

// The driver of the line's device: the serial core's own port and controller devices (bus
// serial-base) stand between a UART and its driver on newer kernels, and are passed over.
std::string driver_of(const std::string &device) {
    // Each round cuts off the last folder: /sys/devices/a/b becomes /sys/devices/a. A path with a
    // single slash, such as /sys, becomes "" and ends the loop.
    for (std::string dir = device; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
        const std::string driver = link_target(dir + "/driver");
        if (driver.empty()) {
            // Only the starting folder may lack a driver, and the climb then goes on from its
            // parent. A gap higher up ends the search, so that the driver of a bus or bridge far
            // above is not reported as the line's own.
            if (dir == device) continue;  // a device without a driver of its own
            break;
        }
        if (base_name(link_target(dir + "/subsystem")) == "serial-base") continue;
        return base_name(driver);
    }
    return "";
}

// The USB device and interface the line's device sits below: the nearest folder with an
// idVendor, and the interface folder below it.
bool usb_adapter_of(const std::string &device, UsbAdapter *usb) {
    // Trails one level behind dir, so at the folder with idVendor it names the interface folder:
    // for .../1-1/1-1:1.0/ttyUSB0 the match is at 1-1 and below ends in 1-1:1.0. It is still empty
    // when the device folder itself has idVendor, and the interface number is then left empty.
    std::string below;
    for (std::string dir = device; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
        if (exists(dir + "/idVendor")) {
            usb->vendor_id = attribute(dir + "/idVendor");
            usb->product_id = attribute(dir + "/idProduct");
            usb->serial_number = attribute(dir + "/serial");
            usb->manufacturer = attribute(dir + "/manufacturer");
            usb->product = attribute(dir + "/product");
            if (!below.empty()) usb->interface = attribute(below + "/bInterfaceNumber");
            return true;
        }
        below = dir;
    }
    return false;
}

}  // namespace

bool has_by_id_folder(const std::string &dev) {
    struct stat st;
    return stat((dev + "/serial/by-id").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The names in DEV/serial/by-id, with the device each leads to.
std::vector<std::pair<std::string, std::string>> by_id_links(const std::string &dev) {
    std::vector<std::pair<std::string, std::string>> links;
    const std::string dir = dev + "/serial/by-id";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return links;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = dir + "/" + e->d_name;
        links.emplace_back(link, resolved(link));
    }
    closedir(d);
    // Pairs sort by link path first, so when two links lead to one device list_ports picks the
    // same one each time, whatever order readdir gives.
    std::sort(links.begin(), links.end());
    return links;
}

// The length of the UTF-8 sequence at s[i] (1 to 4), or 0 where the bytes there are not one:
// a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a code point
// past U+10FFFF.
size_t utf8_length(const std::string &s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n;
    unsigned long code;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, code = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const char ch = s[i];
        const unsigned char c = static_cast<unsigned char>(ch);
        const size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\\ufffd";  // a byte that is no UTF-8: the replacement character
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

namespace {

std::string json_or_null(const std::string &s) { return s.empty() ? "null" : json_string(s); }

std::string holders_words(const zr::LineHolders &h) {
    char words[200];
    zr::describe_busy_holders(h, words, sizeof words);
    std::string text = words;
    if (holders_unseen(h)) return (text.empty() ? "none found" : text) + "; " + kHoldersUnseen;
    return text.empty() ? "nobody holds it open" : text;
}

}  // namespace

std::vector<PortInfo> list_ports(const std::string &sys, const std::string &dev, int *unreadable) {
    std::vector<PortInfo> ports;
    const std::string classes = sys + "/class/tty";
    DIR *d = opendir(classes.c_str());
    if (unreadable != nullptr) *unreadable = d == nullptr ? errno : 0;
    if (d == nullptr) return ports;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    const auto links = by_id_links(dev);
    for (const std::string &name : names) {
        const std::string entry = classes + "/" + name;
        const std::string device = resolved(entry + "/device");
        if (device.empty()) continue;  // a virtual console, the console, a pseudo-terminal
        PortInfo p;
        const std::string type = attribute(entry + "/type");
        if (!type.empty()) {
            const int code = atoi(type.c_str());
            if (code == PORT_UNKNOWN) continue;  // a legacy port with no UART behind it
            p.uart = uart_name(code);
        }
        p.name = name;
        p.path = dev + "/" + name;
        p.driver = driver_of(device);
        p.usb = usb_adapter_of(device, &p.adapter);
        const std::string real = resolved(p.path);
        for (const auto &link : links) {
            if (!real.empty() && link.second == real) {
                p.by_id = link.first;
                break;
            }
        }
        p.holders = zr::find_device_holders(p.path.c_str());
        ports.push_back(p);
    }
    return ports;
}

std::string ports_text(const std::vector<PortInfo> &ports) {
    if (ports.empty()) return "no serial lines found\n";
    std::string text;
    for (const PortInfo &p : ports) {
        if (!text.empty()) text += "\n";
        text += "port     " + p.path + "\n";
        text += "driver   " + (p.driver.empty() ? std::string("none") : p.driver) + "\n";
        if (!p.uart.empty()) text += "uart     " + p.uart + "\n";
        if (p.usb) {
            const UsbAdapter &u = p.adapter;
            std::string about = u.vendor_id + ":" + u.product_id;
            if (!u.product.empty()) about += ", " + u.product;
            if (!u.manufacturer.empty()) about += " (" + u.manufacturer + ")";
            if (!u.serial_number.empty()) about += ", serial number " + u.serial_number;
            if (!u.interface.empty()) about += ", interface " + u.interface;
            text += "usb      " + about + "\n";
        }
        text += "by-id    " + (p.by_id.empty() ? std::string("none") : p.by_id) + "\n";
        text += "holders  " + holders_words(p.holders) + "\n";
    }
    return text;
}

std::string ports_json(const std::vector<PortInfo> &ports) {
    std::string json = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
        const PortInfo &p = ports[i];
        json += i == 0 ? "\n" : ",\n";
        json += "  {\"path\": " + json_string(p.path) + ", \"name\": " + json_string(p.name) +
                ", \"driver\": " + json_or_null(p.driver) + ", \"uart\": " + json_or_null(p.uart);
        if (p.usb) {
            const UsbAdapter &u = p.adapter;
            json += ", \"usb\": {\"vendor_id\": " + json_string(u.vendor_id) +
                    ", \"product_id\": " + json_string(u.product_id) +
                    ", \"serial_number\": " + json_or_null(u.serial_number) +
                    ", \"manufacturer\": " + json_or_null(u.manufacturer) +
                    ", \"product\": " + json_or_null(u.product) +
                    ", \"interface\": " + json_or_null(u.interface) + "}";
        } else {
            json += ", \"usb\": null";
        }
        json += ", \"by_id\": " + json_or_null(p.by_id) + ", \"holders\": [";
        const zr::LineHolders &h = p.holders;
        const size_t kept = h.others < zr::kHoldersKept ? h.others : zr::kHoldersKept;
        for (size_t k = 0; k < kept; ++k) {
            json += (k == 0 ? "" : ", ") + std::string("{\"pid\": ") +
                    std::to_string(h.kept[k].pid) + ", \"name\": " + json_string(h.kept[k].name) +
                    "}";
        }
        json += "], \"holders_more\": " + std::to_string(h.others - kept) +
                ", \"held_by_this_process\": " + (h.own > 0 ? "true" : "false") +
                ", \"holders_unseen\": " + (holders_unseen(h) ? "true" : "false") + "}";
    }
    return json + (ports.empty() ? "]\n" : "\n]\n");
}

}  // namespace tool
