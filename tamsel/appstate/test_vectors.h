#pragma once

// App-state test vectors, computed apart from the C++ code with Python's hashlib and hmac alone,
// from these inputs: the items are SHA-256 of "first", "second" and "third"; LTHashAdd adds the
// first two to the zero hash, LTHashSub starts from 128 bytes of 0xff, subtracts the third and adds
// the first; the sync key is the bytes 0 to 31; the index is IndexJson; the key id is KeyId; the
// content MACs cover the bytes 0 to 47; the snapshot MAC is of LTHashAdd at version 256 of
// "regular_low"; the patch MAC covers the snapshot MAC and the value MACs (SHA-256 of
// "value mac 0" and "value mac 1") at version 8 of "regular_high".

#include <string_view>

namespace ostrel::tamsel::appstate::test {

inline constexpr std::string_view kIndexJson = R"(["pin_v1","4915550001@example.net"])";
inline constexpr std::string_view kKeyId = "00000000172a";

inline constexpr std::string_view kItem0 =
    "a7937b64b8caa58f03721bb6bacf5c78cb235febe0e70b1b84cd99541461a08e";
inline constexpr std::string_view kItem1 =
    "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4";
inline constexpr std::string_view kItem2 =
    "b1e99324505bd32da0e1f85dcf5e19a09db0481e8a15f62c41eb320304a8e927";
inline constexpr std::string_view kLthashAdd =
    "8f8db54f0f4fd6a848ae826bae92169202c5d5b64b2c1a4dab8bebae44733fd8"
    "1a0ed7b635608dd052f6ca5003a4047b1194c8ae76cd454a70da4d47bc4d0595"
    "0e18882f37017a3c959385be95d9e9095afcc646b5da91c3da88809eb3e33145"
    "88654db797040f0793f654aae81d92f33ccfccc44342a445c85c710b02ad7847";
inline constexpr std::string_view kLthashSub =
    "a8d7ac909222ed66f1af22105644093ca6a6800999826ba810fa775bbd077308"
    "f4f4d9313014127a806d53996519398cd4817752e0a0f6bd3be30afcdc94d5f0"
    "8f7116ab548d15abedb6c2c9169c5e654e0e8562b84e3b2b7ab6fd229b1f9660"
    "f6467dfa7d2919ea27ed74e28a1aa62e2cba7a4f1b187c8a4901d0569feb2996";
inline constexpr std::string_view kExpanded =
    "61387bcf643616a68bd611a45516b3980418323087d78bf08c615645549434b4"
    "900ba2843ba5fb0cee55cf2a4de9503dce68187d3f6b95b420b008bde66f5a20"
    "d0879f6b61f0bcba79faad3f47a8a768fd7fc04a6cc8b3ecefedfa087413226f"
    "69b2e91be6587307c43c29b027a71fdd55be25f07ca726714115430d23093071"
    "693845bdd996652aca9ca0b96d0f081abf29943303c5eb19bdb84f38b24c32ab";
inline constexpr std::string_view kIndexMac =
    "2007f88cc838996ccf16fedc58b55236b068f06664fe77f3a0a58a3d493383d0";
inline constexpr std::string_view kContentMacSet =
    "4ba6861871f8ac6c74eba776f2562597137804ccdff7f783ffc1dc2f743b625d";
inline constexpr std::string_view kContentMacRemove =
    "facbfef9334c6d07eb38ed919ee60856564ef84280f90d7f065f31859417384e";
inline constexpr std::string_view kSnapshotMac =
    "e182cc4a8f7065f2428d1aabf95375827af557d5a721a8e09bbe3c8074e16243";
inline constexpr std::string_view kValueMac0 =
    "85c7c60737c15506eaeaad1f11ff635848f15a6e71ebebb134b1f7bbf1bedffc";
inline constexpr std::string_view kValueMac1 =
    "f85e66257de295bed6d309d2394c5fa0a9226b98563ac2992b97b799e9325a89";
inline constexpr std::string_view kPatchMac =
    "190eb2a9a95fd362d27dc310783c33d46a938ef552d762ecde65cef594e071d3";

}  // namespace ostrel::tamsel::appstate::test
