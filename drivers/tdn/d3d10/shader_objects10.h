// Shaders of the Direct3D 10/11 device: the request a shader is made from, the copy of it a
// device with a GPU monitor keeps, and the class-instance binding the dispatch reads.
//
// The kept copy has the request's layout with every pointer replaced by a heap copy of what it
// pointed to, so that a GPU joining the shader later gets the same creation arguments as the
// GPUs that made it first: the token stream (its second token is its length in tokens), the
// signature block (the signature header of the stage's form, then the input, output and, for
// hull and domain shaders, patch-constant entries, packed) and the stream-output block (the
// declaration of the device's form, then its entries and, from 11.0 on, its strides).
#pragma once

#include "core/mgpu_objects.h"
#include "d3d10/gpu_records10.h"
#include "d3d10/mgpu_device10.h"

namespace tdn {

// The kept creation request in one block: the request, then the record it points to.
struct ShaderCreationCopy10 {
    MgpuObjectCreateDesc Request;
    GpuShaderCreateRecord10 Record;
};

// Keeps a copy of the request's code, signatures and stream output on the shader (the
// interface chooses the forms: 20-byte signature entries from 11.1, the 11.0 stream-output
// declaration from 11.0). All or nothing: 1 when kept, 0 when a size does not fit or a block
// cannot be had (the shader keeps nothing and can then not be made on further GPUs).
UINT KeepShaderCreationData10(MgpuShader* shader, UINT ddiInterface, const MgpuObjectCreateDesc* request);

// The dispatch's resolver of a shader's class-instance binding. Idempotent.
void RegisterShaderResolver10();

}  // namespace tdn
