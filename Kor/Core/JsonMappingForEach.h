/*
 * Expands one macro over a list of names during preprocessing. KOR_JSON_FOR_EACH counts its names,
 * pastes the count onto KOR_JSON_FOR_EACH_ to pick the macro for that length, and passes the list
 * on. The numbered macros handle the first name and hand the rest to the next lower number, until
 * KOR_JSON_FOR_EACH_1 ends the chain. The results keep the order of the list and are separated by
 * commas, with none after the last.
 */
#pragma once

// Preprocessor helpers of JsonMapping.h: apply a macro to every name of a list, so that a field
// list or an enumeration table is written once as bare names and expanded into code.
// KOR_JSON_FOR_EACH(apply, fixed, a, b, c) gives apply(fixed, a), apply(fixed, b), apply(fixed, c)
// for up to 32 names.

#define KOR_JSON_COUNT(...) KOR_JSON_COUNT_I(__VA_ARGS__, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
// Picks the argument in 33rd place. The names push the descending numbers to the right: after a,
// b, c the numbers start in fourth place, so the 33rd argument is the thirtieth number, 3. An
// empty list still passes one empty argument and therefore counts as 1. With 33 names the last
// name would land in count instead of a number.
#define KOR_JSON_COUNT_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, count, ...) count
#define KOR_JSON_CONCAT(a, b) KOR_JSON_CONCAT_I(a, b)
// The second step is needed because ## pastes its operands unexpanded. Going through
// KOR_JSON_CONCAT turns KOR_JSON_COUNT(...) into its number first.
#define KOR_JSON_CONCAT_I(a, b) a##b
// The macro given as apply cannot use KOR_JSON_FOR_EACH itself, since the preprocessor does not
// expand a macro again inside its own expansion.
#define KOR_JSON_FOR_EACH(apply, fixed, ...) \
    KOR_JSON_CONCAT(KOR_JSON_FOR_EACH_, KOR_JSON_COUNT(__VA_ARGS__))(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_1(apply, fixed, x) apply(fixed, x)
// One macro per length, because a macro cannot recurse. For a, b this gives apply(fixed, a), then
// KOR_JSON_FOR_EACH_1 gives apply(fixed, b).
#define KOR_JSON_FOR_EACH_2(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_1(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_3(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_2(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_4(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_3(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_5(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_4(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_6(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_5(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_7(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_6(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_8(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_7(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_9(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_8(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_10(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_9(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_11(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_10(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_12(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_11(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_13(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_12(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_14(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_13(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_15(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_14(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_16(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_15(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_17(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_16(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_18(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_17(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_19(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_18(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_20(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_19(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_21(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_20(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_22(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_21(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_23(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_22(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_24(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_23(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_25(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_24(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_26(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_25(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_27(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_26(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_28(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_27(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_29(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_28(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_30(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_29(apply, fixed, __VA_ARGS__)
#define KOR_JSON_FOR_EACH_31(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_30(apply, fixed, __VA_ARGS__)
// A longer limit needs three changes together: another macro here, another parameter before count
// in KOR_JSON_COUNT_I, and another number at the head of the list in KOR_JSON_COUNT.
#define KOR_JSON_FOR_EACH_32(apply, fixed, x, ...) apply(fixed, x), KOR_JSON_FOR_EACH_31(apply, fixed, __VA_ARGS__)
