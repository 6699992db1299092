// One row of a login form: a name field, a masked secret field and the button that sends them. The
// fields never autocomplete, so a browser never offers to keep a password or key.
export interface CredentialField {
  /** The field's label, also its placeholder. */
  label: string;
  value: string;
  onChange: (value: string) => void;
}

export interface CredentialButton {
  label: string;
  primary?: boolean;
  disabled: boolean;
  onClick: () => void;
}

export function CredentialRow({
  name,
  secret,
  button,
  className = "tb-cred-row",
}: {
  name: CredentialField;
  secret: CredentialField;
  button: CredentialButton;
  className?: string;
}) {
  return (
    <div className={className}>
      <input
        className="tb-input"
        aria-label={name.label}
        placeholder={name.label}
        autoComplete="off"
        value={name.value}
        onChange={(e) => name.onChange(e.target.value)}
      />
      <input
        className="tb-input"
        type="password"
        aria-label={secret.label}
        placeholder={secret.label}
        autoComplete="off"
        value={secret.value}
        onChange={(e) => secret.onChange(e.target.value)}
      />
      <button
        type="button"
        className={button.primary ? "tb-btn tb-btn-primary" : "tb-btn tb-btn-ghost"}
        disabled={button.disabled}
        onClick={button.onClick}
      >
        {button.label}
      </button>
    </div>
  );
}
