// The select-configuration URB built from an interface list, as client drivers use it.
#include "usbbus/descriptor_walk.h"
#include "usbbus/device_spec.h"

#include <gtest/gtest.h>

#include "winkernel/harness.h"

namespace {

using Bytes = std::vector<UCHAR>;

// The platform's layout on x86-64, which client drivers size their requests by.
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(URB) == 152);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9 && sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);
static_assert(GET_USBD_INTERFACE_SIZE(0) == 24 && GET_USBD_INTERFACE_SIZE(2) == 72);

const ULONG kUsbdTag = (ULONG)'U' | ((ULONG)'S' << 8) | ((ULONG)'B' << 16) | ((ULONG)'D' << 24);

TEST(CreateConfigurationRequest, LaysOutOneBlockPerListedInterface) {
    Bytes c = usbsim::build_config_descriptor(*usbsim::find_builtin("cdc"));
    auto cd = (PUSB_CONFIGURATION_DESCRIPTOR)c.data();
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1);
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    ASSERT_NE(list[1].InterfaceDescriptor, nullptr);

    size_t before = wk::pool_bytes(kUsbdTag);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);
    EXPECT_GT(wk::pool_bytes(kUsbdTag), before);

    PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
    PUSBD_INTERFACE_INFORMATION second = list[1].Interface;
    EXPECT_EQ(first, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(first->Length, GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ((PUCHAR)second, (PUCHAR)first + first->Length);
    EXPECT_EQ(second->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(second->InterfaceNumber, 1);
    EXPECT_EQ(second->NumberOfPipes, 2u);
    EXPECT_EQ(second->Pipes[1].MaximumTransferSize, (ULONG)USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    EXPECT_LE((PUCHAR)second + second->Length, (PUCHAR)urb + urb->UrbHeader.Length);
    ExFreePool(urb);
    EXPECT_EQ(wk::pool_bytes(kUsbdTag), before);
}

TEST(CreateConfigurationRequest, InterfacesWithoutEndpointsStillGetTheirBlock) {
    Bytes c = usbsim::build_config_descriptor(*usbsim::find_builtin("nopipes"));
    auto cd = (PUSB_CONFIGURATION_DESCRIPTOR)c.data();
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 0));
    ExFreePool(urb);
}

TEST(CreateConfigurationRequest, EmptyListAndMissingMemoryGiveNoUrb) {
    Bytes c = usbsim::build_config_descriptor(*usbsim::find_builtin("vendor"));
    auto cd = (PUSB_CONFIGURATION_DESCRIPTOR)c.data();
    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, empty), nullptr);
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1);
    wk::pool_fail(kUsbdTag, 0, 1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, list), nullptr);
    wk::pool_fail(kUsbdTag, 0, 0);
    EXPECT_EQ(list[0].Interface, nullptr);
}

} // namespace
