// SetJump and LongJump of the base library, for the host's calling
// convention (System V x86-64: RBX, RBP, RSP and R12 to R15 are preserved
// across calls, with the SSE control word; RDI, RSI and the XMM registers
// are not, so their places in the buffer stay unused here).
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_HOST_ASAN 1
#endif
#endif
#ifdef QUORVEL_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rbx) == 0, "the assembly below uses these offsets");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rsp) == 8, "the assembly below uses these offsets");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rbp) == 16, "the assembly below uses these offsets");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R12) == 40, "the assembly below uses these offsets");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, R15) == 64, "the assembly below uses these offsets");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rip) == 72, "the assembly below uses these offsets");
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 80, "the assembly below uses these offsets");

extern "C" {

/// Restores the registers and jumps; LongJump is its checked front.
[[noreturn]] void QuorvelHostLongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value)
  __attribute__((visibility("hidden")));

// SetJump stores the stack pointer as it is after the return, and the
// return address as the place LongJump resumes at.
__asm__(".text\n"
        ".p2align 4\n"
        ".globl SetJump\n"
        ".type SetJump, @function\n"
        "SetJump:\n"
        "  movq %rbx, 0(%rdi)\n"
        "  leaq 8(%rsp), %rax\n"
        "  movq %rax, 8(%rdi)\n"
        "  movq %rbp, 16(%rdi)\n"
        "  movq %r12, 40(%rdi)\n"
        "  movq %r13, 48(%rdi)\n"
        "  movq %r14, 56(%rdi)\n"
        "  movq %r15, 64(%rdi)\n"
        "  movq (%rsp), %rax\n"
        "  movq %rax, 72(%rdi)\n"
        "  stmxcsr 80(%rdi)\n"
        "  xorl %eax, %eax\n"
        "  ret\n"
        ".size SetJump, .-SetJump\n"
        "\n"
        ".p2align 4\n"
        ".globl QuorvelHostLongJump\n"
        ".hidden QuorvelHostLongJump\n"
        ".type QuorvelHostLongJump, @function\n"
        "QuorvelHostLongJump:\n"
        "  movq 0(%rdi), %rbx\n"
        "  movq 16(%rdi), %rbp\n"
        "  movq 40(%rdi), %r12\n"
        "  movq 48(%rdi), %r13\n"
        "  movq 56(%rdi), %r14\n"
        "  movq 64(%rdi), %r15\n"
        "  ldmxcsr 80(%rdi)\n"
        "  movq 8(%rdi), %rsp\n"
        "  movq %rsi, %rax\n"
        "  jmpq *72(%rdi)\n"
        ".size QuorvelHostLongJump, .-QuorvelHostLongJump\n");

VOID EFIAPI LongJump(IN BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, IN UINTN Value) {
  ASSERT(JumpBuffer != NULL);
  ASSERT(Value != 0);
#ifdef QUORVEL_HOST_ASAN
  // The abandoned frames' stack poisoning must not outlive them.
  __asan_handle_no_return();
#endif
  QuorvelHostLongJump(JumpBuffer, Value);
}

} // extern "C"
