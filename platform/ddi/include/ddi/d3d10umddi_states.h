// Direct3D 10/11 state-object descriptions as the single-GPU drivers receive them: the
// Direct3D 10.0, 10.1 and 11.1 blend forms, the depth-stencil form of every interface, the
// 10.0, 11.1 and WDDM 2.0 rasterizer forms and the sampler form. Sizes pinned below.
#pragma once

#include "ddi/d3d10umddi.h"
#include "ddi/d3d10umddi_wddm2.h"

struct D3D10_DDI_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    BOOL BlendEnable[8];
    UINT SrcBlend;
    UINT DestBlend;
    UINT BlendOp;
    UINT SrcBlendAlpha;
    UINT DestBlendAlpha;
    UINT BlendOpAlpha;
    UINT8 RenderTargetWriteMask[8];
};
static_assert(sizeof(D3D10_DDI_BLEND_DESC) == 68, "68 bytes");

struct D3D10_1_DDI_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    UINT SrcBlend;
    UINT DestBlend;
    UINT BlendOp;
    UINT SrcBlendAlpha;
    UINT DestBlendAlpha;
    UINT BlendOpAlpha;
    UINT8 RenderTargetWriteMask;
};
static_assert(sizeof(D3D10_1_DDI_RENDER_TARGET_BLEND_DESC) == 32, "32 bytes");

struct D3D10_1_DDI_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    BOOL IndependentBlendEnable;
    D3D10_1_DDI_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};
static_assert(sizeof(D3D10_1_DDI_BLEND_DESC) == 264, "264 bytes");

struct D3D11_1_DDI_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    BOOL LogicOpEnable;
    UINT SrcBlend;
    UINT DestBlend;
    UINT BlendOp;
    UINT SrcBlendAlpha;
    UINT DestBlendAlpha;
    UINT BlendOpAlpha;
    UINT LogicOp;
    UINT8 RenderTargetWriteMask;
};
static_assert(sizeof(D3D11_1_DDI_RENDER_TARGET_BLEND_DESC) == 40, "40 bytes");

struct D3D11_1_DDI_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    BOOL IndependentBlendEnable;
    D3D11_1_DDI_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};
static_assert(sizeof(D3D11_1_DDI_BLEND_DESC) == 328, "328 bytes");

struct D3D10_DDI_DEPTH_STENCILOP_DESC {
    UINT StencilFailOp;
    UINT StencilDepthFailOp;
    UINT StencilPassOp;
    UINT StencilFunc;
};

struct D3D10_DDI_DEPTH_STENCIL_DESC {
    BOOL DepthEnable;
    UINT DepthWriteMask;  // 0 none, 1 all
    UINT DepthFunc;
    BOOL StencilEnable;
    BOOL FrontEnable;
    BOOL BackEnable;
    UINT8 StencilReadMask;
    UINT8 StencilWriteMask;
    D3D10_DDI_DEPTH_STENCILOP_DESC FrontFace;
    D3D10_DDI_DEPTH_STENCILOP_DESC BackFace;
};
static_assert(sizeof(D3D10_DDI_DEPTH_STENCIL_DESC) == 60, "60 bytes");

struct D3D10_DDI_RASTERIZER_DESC {
    UINT FillMode;
    UINT CullMode;
    BOOL FrontCounterClockwise;
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    BOOL DepthClipEnable;
    BOOL ScissorEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
};
static_assert(sizeof(D3D10_DDI_RASTERIZER_DESC) == 40, "ten fields");

struct D3D11_1_DDI_RASTERIZER_DESC : D3D10_DDI_RASTERIZER_DESC {
    UINT ForcedSampleCount;
};
static_assert(sizeof(D3D11_1_DDI_RASTERIZER_DESC) == 44, "eleven fields");

struct D3DWDDM2_0DDI_RASTERIZER_DESC : D3D11_1_DDI_RASTERIZER_DESC {
    UINT ConservativeRasterizationMode;
};
static_assert(sizeof(D3DWDDM2_0DDI_RASTERIZER_DESC) == 48, "twelve fields");

struct D3D10_DDI_SAMPLER_DESC {
    UINT Filter;
    UINT AddressU;
    UINT AddressV;
    UINT AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    UINT ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
};
static_assert(sizeof(D3D10_DDI_SAMPLER_DESC) == 52, "52 bytes");
