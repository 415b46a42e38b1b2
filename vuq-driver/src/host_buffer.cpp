// Pinned host buffers and their attachments to the card. The buffers are the
// process's own memory, mapped directly and not through the device's port.

#include <sys/mman.h>

#include <cstring>
#include <utility>

#include "vuq/driver/loader.hpp"
#include "vuq/support/try.hpp"

namespace vuq::driver {

// Provides anonymous, private, pre-faulted memory for host buffers and ties a buffer index to a
// device attachment. HostBuffer::create maps the requested size and zeroes it, and the move
// operations pass the pointer and size on, leaving the source empty so that release unmaps each
// mapping once. BufferAttachment::create registers an address range with the device under an index
// and yields an attachment only on success. Its destructor detaches that index while the device is
// still open.
Result<HostBuffer> HostBuffer::create(u64 size) {
    void* data = ::mmap(nullptr, static_cast<usize>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED)
        return std::unexpected(io_error("allocate pinned host buffer"));
    std::memset(data, 0, static_cast<usize>(size));
    return HostBuffer(static_cast<u8*>(data), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

HostBuffer::~HostBuffer() {
    release();
}

void HostBuffer::release() {
    if (data_ != nullptr)
        (void)::munmap(data_, static_cast<usize>(size_));
    data_ = nullptr;
    size_ = 0;
}

Result<BufferAttachment> BufferAttachment::create(const Device& device, u32 index, u8* address,
                                                  u64 size) {
    VUQ_TRY(device.attach_buffer(index, address, size));
    return BufferAttachment(device, index);
}

BufferAttachment::~BufferAttachment() {
    if (device_.is_open())
        device_.detach_buffer(index_);
}

}  // namespace vuq::driver
