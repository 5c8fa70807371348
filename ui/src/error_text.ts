// What the window says about a failed sample, by its error code. The
// notifications word the same codes differently; the row's free error text
// is never shown.
const TEXTS: Record<string, string> = {
  GCD_UNREADABLE: "Couldn't read this file — it may be corrupt or not a Shimadzu .gcd export.",
  FILE_MISSING: "The uploaded file wasn't found on the server.",
  CALC_UNAVAILABLE: "The calculation service is unavailable — retrying.",
  LIMS_ORDER_NOT_FOUND: "No LIMS order for this sample's barcode — check that the order was imported.",
  LIMS_AMBIGUOUS_ORDER:
    "More than one LIMS order matches this sample — cancel or complete the extra order(s), then re-run.",
  LIMS_ORDER_ALREADY_CONFIRMED: "This order is already validated in the LIMS — filling was refused.",
  LIMS_ORDER_CANCELLED: "This order or test was cancelled in the LIMS.",
  LIMS_INVALID_SAMPLE_NAME: "The sample name is invalid for the LIMS.",
  LIMS_UNKNOWN_TEMPLATE: "This test template isn't set up for automatic filling.",
  LIMS_TEMPLATE_CHANGED: "The LIMS template changed — filling was refused to avoid wrong data.",
  LIMS_UNMATCHED_FIELDS: "Some result fields didn't match the LIMS template.",
  LIMS_COUNT_MISMATCH: "Unexpected number of analytes for this template.",
  LIMS_CONFIRM_NOT_ENABLED: "LIMS confirmation isn't supported.",
  LIMS_UNAVAILABLE: "Couldn't reach or sign in to the LIMS — retrying.",
  INTERNAL: "Something went wrong while processing this sample.",
  NO_HUB_URL: "Set the hub server URL in Settings.",
  NO_TOKEN: "Add your access token in Settings.",
  AUTH_FAILED: "Authentication failed — check your token in Settings.",
  ACCESS_DENIED: "Access denied.",
  FILE_GONE: "The file was moved or deleted before it could be uploaded.",
  SERVER_BUSY: "The server is busy — retrying.",
  OFFLINE: "Can't reach the server — will upload when back online.",
  UPLOAD_REJECTED: "The server rejected this upload.",
  UPLOAD_ERROR: "Upload error — retrying.",
};

export const FALLBACK_ERROR_TEXT = "Something went wrong while processing this sample.";

export function errorText(code: string | null | undefined): string {
  return code && Object.hasOwn(TEXTS, code) ? TEXTS[code] : FALLBACK_ERROR_TEXT;
}
