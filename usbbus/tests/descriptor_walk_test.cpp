// The bounded descriptor walk and the USBD parsing routines over well-formed and lying bytes.
#include "usbbus/descriptor_walk.h"
#include "usbbus/device_spec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

Bytes config_of(const char *name) {
    return usbsim::build_config_descriptor(*usbsim::find_builtin(name));
}

// Offsets of every interface descriptor the walk finds.
std::vector<ULONG> interfaces(const Bytes &c) {
    std::vector<ULONG> out;
    ULONG length = (ULONG)c.size();
    for (ULONG at = UsbDescFindInterface(c.data(), length, 0, -1, -1, -1, -1, -1); at < length;
         at = UsbDescFindInterface(c.data(), length, at + c[at], -1, -1, -1, -1, -1)) {
        out.push_back(at);
    }
    return out;
}

TEST(DescriptorWalk, FindsEveryInterfaceOfTheBuiltinConfigurations) {
    struct Case {
        const char *name;
        size_t interfaces;
    };
    for (Case c :
         {Case{"cdc", 2}, Case{"altset", 2}, Case{"vendor", 1}, Case{"nopipes", 1}, Case{"manyifaces", 16}}) {
        SCOPED_TRACE(c.name);
        Bytes bytes = config_of(c.name);
        EXPECT_EQ(interfaces(bytes).size(), c.interfaces);
        EXPECT_EQ(UsbDescFirstFault(bytes.data(), (ULONG)bytes.size()), USBDESC_NO_FAULT);
        EXPECT_EQ(UsbDescConfigLength(bytes.data(), (ULONG)bytes.size()), bytes.size());
    }
}

TEST(DescriptorWalk, MatchesEachCriterionAndMinusOneMatchesAny) {
    Bytes c = config_of("cdc");
    ULONG n = (ULONG)c.size();
    ULONG data = UsbDescFindInterface(c.data(), n, 0, -1, -1, 0x0A, -1, -1);
    ASSERT_LT(data, n);
    EXPECT_EQ(c[data + 2], 1); // the data interface is number 1
    EXPECT_EQ(UsbDescFindInterface(c.data(), n, 0, 1, 0, -1, -1, -1), data);
    EXPECT_EQ(UsbDescFindInterface(c.data(), n, 0, -1, -1, 0x02, 0x02, 0x01), interfaces(c)[0]);
    EXPECT_EQ(UsbDescFindInterface(c.data(), n, 0, 1, 1, -1, -1, -1), n); // no alternate setting 1
    EXPECT_EQ(UsbDescFindInterface(c.data(), n, 0, -1, -1, -1, 0x07, -1), n);
    // A search starting after the data interface finds nothing more.
    EXPECT_EQ(UsbDescFindInterface(c.data(), n, data + 9, -1, -1, -1, -1, -1), n);
}

TEST(DescriptorWalk, EndpointsBelongToTheInterfaceBeforeThem) {
    Bytes c = config_of("cdc");
    std::vector<ULONG> ifs = interfaces(c);
    ULONG offsets[4];
    ULONG declared = 0;
    // Class-specific descriptors between the interface and its endpoint are stepped over.
    ASSERT_EQ(UsbDescInterfaceEndpoints(c.data(), (ULONG)c.size(), ifs[0], offsets, 4, &declared), 1u);
    EXPECT_EQ(declared, 1u);
    EXPECT_EQ(c[offsets[0] + 2], 0x83);
    ASSERT_EQ(UsbDescInterfaceEndpoints(c.data(), (ULONG)c.size(), ifs[1], offsets, 4, &declared), 2u);
    EXPECT_EQ(c[offsets[0] + 2], 0x81);
    EXPECT_EQ(c[offsets[1] + 2], 0x02);
    // Capacity caps what is written, not what is looked at.
    ASSERT_EQ(UsbDescInterfaceEndpoints(c.data(), (ULONG)c.size(), ifs[1], offsets, 1, &declared), 1u);
    EXPECT_EQ(declared, 2u);
    // An offset that is not an interface descriptor has no endpoints.
    EXPECT_EQ(UsbDescInterfaceEndpoints(c.data(), (ULONG)c.size(), 0, offsets, 4, &declared), 0u);
    EXPECT_EQ(declared, 0u);
}

// Lying lengths: each case is a configuration and what the walk must make of it.
struct Lie {
    const char *what;
    Bytes bytes;
    size_t interfaces_found;
    ULONG first_fault; // USBDESC_NO_FAULT when well formed
};

TEST(DescriptorWalk, LyingLengthsEndTheWalkInsideTheBuffer) {
    const std::vector<Lie> lies = {
        {"zero-length descriptor after the header",
         {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0},
         0,
         9},
        {"one-byte descriptor", {9, 2, 19, 0, 1, 1, 0, 0x80, 50, 1, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0}, 0, 9},
        {"interface running past the end", {9, 2, 14, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0}, 0, 9},
        {"short interface descriptor is stepped over, not used",
         {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 7, 4, 0, 0, 0, 0, 0, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0},
         1,
         9},
        {"endpoint declared but missing",
         {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0},
         1,
         9},
        {"total past the buffer", {9, 2, 0xFF, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0}, 1, 2},
        {"more interfaces than declared",
         {9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0},
         2,
         18},
    };
    for (const Lie &lie : lies) {
        SCOPED_TRACE(lie.what);
        // A buffer of exactly the bytes: any read past it is caught by the sanitizers.
        std::vector<UCHAR> exact(lie.bytes);
        EXPECT_EQ(interfaces(exact).size(), lie.interfaces_found);
        EXPECT_EQ(UsbDescFirstFault(exact.data(), (ULONG)exact.size()), lie.first_fault);
    }
}

TEST(DescriptorWalk, HostileBuiltinStopsAtTheZeroLengthInterface) {
    Bytes c = config_of("hostile");
    ULONG length = UsbDescConfigLength(c.data(), (ULONG)c.size());
    EXPECT_EQ(length, c.size()); // the total is cut to what the buffer holds
    std::vector<ULONG> ifs = interfaces(c);
    ASSERT_EQ(ifs.size(), 1u);
    ULONG offsets[4];
    ULONG declared = 0;
    EXPECT_EQ(UsbDescInterfaceEndpoints(c.data(), length, ifs[0], offsets, 4, &declared), 1u);
    EXPECT_EQ(declared, 2u);
    EXPECT_EQ(UsbDescFirstFault(c.data(), (ULONG)c.size()), 2u); // the total lies first
}

TEST(DescriptorWalk, BuffersTooSmallForAHeaderHoldNothing) {
    UCHAR eight[8] = {9, 2, 9, 0, 0, 1, 0, 0x80};
    EXPECT_EQ(UsbDescConfigLength(eight, 8), 0u);
    EXPECT_EQ(UsbDescFirstFault(eight, 8), 0u);
    EXPECT_EQ(UsbDescConfigLength(nullptr, 100), 0u);
    EXPECT_EQ(UsbDescFind(nullptr, 100, 0, -1), 100u);
}

TEST(UsbdParse, ConfigurationDescriptorExWalksAsAClientDriverDoes) {
    // The client's loop: each search starts after the descriptor found before.
    Bytes c = config_of("altset");
    auto cd = (PUSB_CONFIGURATION_DESCRIPTOR)c.data();
    std::vector<std::pair<int, int>> found; // (number, alternate setting)
    PVOID start = cd;
    while (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(cd, start, -1, -1, -1, -1, -1)) {
        found.push_back({i->bInterfaceNumber, i->bAlternateSetting});
        start = (PUCHAR)i + i->bLength;
    }
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
    // A start outside the descriptor finds nothing.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, c.data() + c.size(), -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, c.data() - 1, -1, -1, -1, -1, -1), nullptr);
    // The older form.
    PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptor(cd, 0, 1);
    ASSERT_NE(alt1, nullptr);
    EXPECT_EQ(alt1->bNumEndpoints, 2);
}

TEST(UsbdParse, DescriptorsByTypeAndValidation) {
    Bytes c = config_of("vendor");
    auto d = USBD_ParseDescriptors(c.data(), (ULONG)c.size(), c.data(), USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(((PUSB_ENDPOINT_DESCRIPTOR)d)->bEndpointAddress, 0x82);
    d = USBD_ParseDescriptors(c.data(), (ULONG)c.size(), (PUCHAR)d + d->bLength,
                              USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(((PUSB_ENDPOINT_DESCRIPTOR)d)->bEndpointAddress, 0x01);
    EXPECT_EQ(USBD_ParseDescriptors(c.data(), (ULONG)c.size(), (PUCHAR)d + d->bLength, -1), nullptr);

    PUCHAR offset = nullptr;
    EXPECT_EQ(USBD_ValidateConfigurationDescriptor((PUSB_CONFIGURATION_DESCRIPTOR)c.data(), (ULONG)c.size(),
                                                   1, &offset, 0),
              USBD_STATUS_SUCCESS);
    Bytes h = config_of("hostile");
    EXPECT_EQ(USBD_ValidateConfigurationDescriptor((PUSB_CONFIGURATION_DESCRIPTOR)h.data(), (ULONG)h.size(),
                                                   1, &offset, 0),
              USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    EXPECT_EQ(offset, h.data() + 2);
}

} // namespace
