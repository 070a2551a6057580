/** @file
  Debug output and assertions, with the print library's format rules.
**/
#ifndef QUORVEL_PLATFORM_DEBUG_LIB_H_
#define QUORVEL_PLATFORM_DEBUG_LIB_H_

#include <Base.h>

EXTERN_C_BEGIN

#define DEBUG_WARN 0x00000002u
#define DEBUG_INFO 0x00000040u
#define DEBUG_ERROR 0x80000000u

#define EFI_D_WARN DEBUG_WARN
#define EFI_D_INFO DEBUG_INFO
#define EFI_D_ERROR DEBUG_ERROR

/// Formats with the firmware print rules (%a, %r, %d, %u, %x, %X, %lx,
/// widths, zero padding, a precision as the least number of digits or the
/// most characters of a string, ',' for a comma between every three decimal
/// digits) and sends the text to the platform's debug sink when ErrorLevel
/// is enabled.
VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);

VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

/// TRUE when DEBUG prints at all.
BOOLEAN EFIAPI DebugPrintEnabled (VOID);
/// TRUE when messages of ErrorLevel are printed.
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel);
/// TRUE when ASSERT and its kin test their condition.
BOOLEAN EFIAPI DebugAssertEnabled (VOID);

//
// DEBUG ((Level, Format, ...)) and ASSERT (Expression) test whether they are
// enabled before anything else: a masked message evaluates none of its
// arguments (no register is read for it), a disabled assertion does not
// evaluate its expression.
//
#define _DEBUG_PRINT(PrintLevel, ...)              \
  do {                                             \
    if (DebugPrintLevelEnabled (PrintLevel)) {     \
      DebugPrint (PrintLevel, __VA_ARGS__);        \
    }                                              \
  } while (FALSE)

#define DEBUG(Expression)        \
  do {                           \
    if (DebugPrintEnabled ()) {  \
      _DEBUG_PRINT Expression;   \
    }                            \
  } while (FALSE)

#define _ASSERT(Expression) DebugAssert (__FILE__, __LINE__, #Expression)

#define ASSERT(Expression)        \
  do {                            \
    if (DebugAssertEnabled ()) {  \
      if (!(Expression)) {        \
        _ASSERT (Expression);     \
      }                           \
    }                             \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                                \
  do {                                                                                   \
    if (DebugAssertEnabled ()) {                                                         \
      if (EFI_ERROR (StatusParameter)) {                                                 \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));    \
        _ASSERT (!EFI_ERROR (StatusParameter));                                          \
      }                                                                                  \
    }                                                                                    \
  } while (FALSE)

/// Record containing Field; a signature mismatch is reported and the record
/// pointer returned as is, as a build with assertions enabled does.
#define CR(Record, TYPE, Field, TestSignature)                                              \
  ((DebugAssertEnabled () && (BASE_CR (Record, TYPE, Field)->Signature != (TestSignature))) \
     ? (TYPE *)(_ASSERT (CR has Bad Signature), (Record))             \
     : BASE_CR (Record, TYPE, Field))

EXTERN_C_END

#endif
